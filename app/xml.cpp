/*
 * Runs the parser over the caller's buffer with the tree builder's callbacks and returns the root,
 * so the parser and builder last only for the call while the nodes live on.
 */
#include "app/xml.h"

#include "app/xml_parser.h"
#include "app/xml_tree.h"
#include "base/log.h"

XmlNode* xxx_hxml_parse(char* buffer, int length, XmlParseError* error)
{
    if (error) {
        *error = XmlParseError { 0, 0 };
    }
    if (!buffer || length < 0) {
        return nullptr;
    }
    XmlTreeBuilder builder {};
    HXML parser; // about 10 KB, on purpose on the stack: one per parse
    hxml_init(&parser, buffer, length, xml_node_add, xml_node_end, xml_node_text, &builder);
    const int result = hxml_parse(&parser);
    if (result != HXML_OK) {
        XmlParseError at {};
        hxml_error_position(&parser, &at.line, &at.column);
        log_print(LL_ERROR, "%s, err[%d] at line %d, column %d\r\n", "xxx_hxml_parse", result, at.line, at.column);
        if (error) {
            *error = at;
        }
        // Elements read before the failure are already in the tree and must be freed here.
        xml_node_del(builder.root);
        return nullptr;
    }
    return builder.root;
}
