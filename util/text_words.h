#pragma once
// Splitting protocol text into lines and tokens, and reading name=value
// parameters of header values (Transport, WWW-Authenticate, ...). Nothing
// here allocates memory or takes a lock.

// Modes of get_word.
enum : int {
    WORD_MODE_WORD = 1,   // any token
    WORD_MODE_DIGITS = 2, // a token of decimal digits only
};

// Finds the end of the first line of `text` (at most `len` bytes).
//
// The line ends at CR, LF or NUL. A line whose last character is ',' is
// joined to the next one: its CR and LF are overwritten with blanks. The line
// end is overwritten with NUL bytes (CR LF or LF LF count 2, a single CR or
// LF counts 1, a NUL counts 0) and `*line_len` is the line length including
// it. `*more` is false when the line takes the whole text.
//
// Returns false when the text ends inside a line (no complete line yet);
// line ends already joined stay blanks.
bool get_line_len(char* text, int len, int* line_len, bool* more);

// Reads the token that starts at `start` (blanks and tabs skipped) and stops
// at the first separator
//   blank tab CR LF , : { } ( ) NUL ' " ? < > = ;
// or at `len`. A token in square brackets (an IPv6 literal) runs to the ']'
// and is returned without the brackets. When the text at the token is itself
// a separator, that one character is the word (WORD_MODE_WORD).
//
// `*next` is the position after the token. The result ("more") is true when
// `*next` is below `len` and not at a NUL; at the end of the text or at a NUL
// the word is empty, `*next` is that position and the result is false.
//
// A token that does not fit `word` (as long as `word_size` or longer) is
// skipped: `*next` moves past it, the word stays empty and the result is
// "more" as usual, so a loop over the tokens always moves on. In
// WORD_MODE_DIGITS a token that is not all digits (a separator included) is
// skipped the same way.
bool get_word(const char* text, int start, int len, char* word, int word_size, int* next, int mode);

// Finds the parameter `name` (case-sensitive) in a list like
//   RTP/AVP;unicast;client_port=5000-5001   or   realm="x", nonce="y"
// and copies its value (quotes removed, cut to `value_size`, always
// zero-terminated; a name without "=" gives an empty value). Parameters are
// separated by ';', ',' or '&'. False when the name is not there, the text
// is malformed before it, or a quoted value has no closing quote.
bool get_param_value(const char* text, int len, const char* name, char* value, int value_size);
