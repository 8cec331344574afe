#include "app/xml.h"

#include "app/xml_parser.h"
#include "app/xml_tree.h"
#include "base/log.h"

XmlNode* xxx_hxml_parse(char* buffer, int length)
{
    if (!buffer || length < 0) {
        return nullptr;
    }
    XmlTreeBuilder builder {};
    HXML parser; // about 10 KB, on purpose on the stack: one per parse
    hxml_init(&parser, buffer, length, xml_node_add, xml_node_end, xml_node_text, &builder);
    const int result = hxml_parse(&parser);
    if (result != HXML_OK) {
        log_print(LL_ERROR, "%s, err[%d]\r\n", "xxx_hxml_parse", result);
        xml_node_del(builder.root);
        return nullptr;
    }
    return builder.root;
}
