#pragma once
// A small, non-validating XML reader. It builds a tree of element nodes in
// place: names, attribute values and texts point into the caller's buffer,
// which the reader cuts up by writing zero bytes into it. Texts and
// attribute values have the predefined entities and numeric character
// references decoded in place (CDATA sections are taken as they are); an
// ampersand that starts no well-formed reference is kept as it is. A UTF-8
// byte-order mark is skipped. DOCTYPE declarations are not understood.

#include <cstddef>
#include <cstdint>

enum : int { XML_NODE_ELEMENT = 0, XML_NODE_ATTRIBUTE = 1 };

// One element or attribute; allocated zero-filled with the C allocator.
struct XmlNode {
    int32_t owned; // non-zero: `text` was malloc'ed for this node and is freed with it
    const char* name;
    int kind; // XML_NODE_ELEMENT or XML_NODE_ATTRIBUTE
    char* text; // element text or attribute value, null when none
    int text_len;
    int32_t finished; // the element's end was seen
    XmlNode* parent; // null for the root and for attributes
    XmlNode* first_child;
    XmlNode* last_child;
    XmlNode* prev; // siblings, or neighbours in the attribute list
    XmlNode* next;
    XmlNode* first_attr;
    XmlNode* last_attr;
};

// Where a document stopped being well-formed: 1-based line, and column in
// bytes.
struct XmlParseError {
    int line;
    int column;
};

// Parses `length` bytes of `buffer` (writable, zero-terminated at `length`,
// and alive as long as the tree). Returns the root element, or null when the
// text is not well-formed or holds no element; `error` (may be null) then
// receives the position. Nothing past `length` is read. A numeric reference
// to 0, to a surrogate or beyond U+10FFFF makes the document ill-formed.
// `rest` (may be null) receives the offset of the first byte after the root
// element: what follows it is not read, and a caller may want to say so.
XmlNode* xxx_hxml_parse(char* buffer, int length, XmlParseError* error = nullptr, int* rest = nullptr);

// The first child element of `node` named `name` (case-insensitive), or null.
XmlNode* xml_node_get(const XmlNode* node, const char* name);

// Unlinks `node` from its parent and frees it with all its descendants and
// attributes. Works without recursion, so any depth is safe.
void xml_node_del(XmlNode* node);

// Replaces the allocator of nodes (same contract as calloc; the memory is
// released with free). Null restores calloc. Meant for exercising the
// out-of-memory paths.
using XmlAllocFn = void* (*)(size_t count, size_t size);
void xml_set_alloc(XmlAllocFn fn);
