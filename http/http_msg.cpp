#include "http/http_msg.h"

bool http_ctt_is_text(int ctt_type) { return (ctt_type >= HTTP_CTT_SDP && ctt_type <= HTTP_CTT_XML) || ctt_type == HTTP_CTT_JSON; }
bool http_msg_buf_init(int) { return false; }
void http_msg_buf_deinit() { }
HTTP_MSG* http_get_msg_buf(int) { return nullptr; }
void http_free_msg(HTTP_MSG*) { }
bool is_http_msg(const char*) { return false; }
int http_get_head_len(const char*) { return 0; }
int http_msg_parse_part1(char*, int, HTTP_MSG*) { return -1; }
int http_msg_parse_part2(char*, int, HTTP_MSG*) { return -1; }
int http_line_parse(char*, int, char, PPSN_CTX*) { return -1; }
bool http_parse_content_length(const char*, int*) { return false; }
int http_content_type_of(const char*, char*, int) { return 0; }
HDRV* http_get_header(const HTTP_MSG*, const char*) { return nullptr; }
HDRV* http_get_next_header(const HTTP_MSG*, const char*, const HDRV*) { return nullptr; }
const char* http_get_body(const HTTP_MSG*) { return nullptr; }
