#include "app/xml_tree.h"

#include "app/xml_parser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// When set, it replaces std::calloc and gets the same arguments. Nodes are still released with
// std::free, so it must return zeroed memory that std::free accepts.
XmlAllocFn g_alloc = nullptr;

// The builder leaves `owned` at 0, so texts inside the parsed buffer are not freed. The name is
// not freed either.
void free_node(XmlNode* node)
{
    if (node->owned) {
        std::free(node->text);
    }
    std::free(node);
}

void free_attrs(XmlNode* element)
{
    XmlNode* attr = element->first_attr;
    while (attr) {
        XmlNode* next = attr->next;
        free_node(attr);
        attr = next;
    }
    element->first_attr = element->last_attr = nullptr;
}

// Closes the gap between the siblings; the parent's end pointers move only if they name this node.
void unlink_from_parent(XmlNode* node)
{
    XmlNode* parent = node->parent;
    if (!parent) {
        return;
    }
    if (node->prev) {
        node->prev->next = node->next;
    } else if (parent->first_child == node) {
        parent->first_child = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else if (parent->last_child == node) {
        parent->last_child = node->prev;
    }
    node->parent = node->prev = node->next = nullptr;
}

// Links `node` in last on the list that runs from `first` to `last` (an
// element's attributes or its children).
void append_to_list(XmlNode*& first, XmlNode*& last, XmlNode* node)
{
    node->prev = last;
    if (last) {
        last->next = node;
    } else {
        first = node;
    }
    last = node;
}

} // namespace

void xml_set_alloc(XmlAllocFn fn) { g_alloc = fn; }

XmlNode* xml_node_alloc()
{
    void* mem = g_alloc ? g_alloc(1, sizeof(XmlNode)) : std::calloc(1, sizeof(XmlNode));
    return static_cast<XmlNode*>(mem);
}

XmlNode* xml_attr_add(XmlNode* element, const char* name, const char* value)
{
    XmlNode* attr = xml_node_alloc();
    if (!attr) {
        log_print(LL_ERROR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
        return nullptr;
    }
    attr->kind = XML_NODE_ATTRIBUTE;
    attr->name = name;
    attr->text = const_cast<char*>(value); // points into the parsed buffer
    attr->text_len = value ? static_cast<int>(std::strlen(value)) : 0;
    append_to_list(element->first_attr, element->last_attr, attr);
    return attr;
}

void xml_node_add(void* user, const char* name, const char** attrs)
{
    auto* b = static_cast<XmlTreeBuilder*>(user);
    if (b->lost_depth > 0) {
        ++b->lost_depth;
        return;
    }
    XmlNode* node = xml_node_alloc();
    if (!node) {
        log_print(LL_ERROR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
        b->lost_depth = 1;
        return;
    }
    node->kind = XML_NODE_ELEMENT;
    node->name = name;
    if (b->current) {
        XmlNode* parent = b->current;
        node->parent = parent;
        append_to_list(parent->first_child, parent->last_child, node);
    } else if (!b->root) {
        b->root = node;
    }
    b->current = node;
    for (const char** a = attrs; a && a[0]; a += 2) {
        xml_attr_add(node, a[0], a[1]);
    }
}

void xml_node_end(void* user, const char* /*name*/)
{
    auto* b = static_cast<XmlTreeBuilder*>(user);
    if (b->lost_depth > 0) {
        --b->lost_depth;
        return;
    }
    if (!b->current) {
        return;
    }
    b->current->finished = 1;
    if (b->current->parent) {
        b->current = b->current->parent; // the root stays current
    }
}

void xml_node_text(void* user, char* text, int len)
{
    auto* b = static_cast<XmlTreeBuilder*>(user);
    if (b->lost_depth > 0 || !b->current) {
        return;
    }
    // A second text event for the same element replaces the first.
    b->current->text = text;
    b->current->text_len = len;
}

// Looks at direct children only and returns the first match in list order, ignoring case. The node
// still belongs to the tree.
XmlNode* xml_node_get(const XmlNode* node, const char* name)
{
    if (!node || !name) {
        return nullptr;
    }
    for (XmlNode* child = node->first_child; child; child = child->next) {
        if (child->name && strcasecmp(child->name, name) == 0) {
            return child;
        }
    }
    return nullptr;
}

void xml_node_del(XmlNode* node)
{
    if (!node) {
        return;
    }
    unlink_from_parent(node);
    // Depth-first without recursion: descend by detaching the first child,
    // free a node once it has no children left, then resume at its parent.
    XmlNode* cur = node;
    while (cur) {
        if (XmlNode* child = cur->first_child) {
            // The child leaves the list before the descent, so the loop does not meet it again
            // after it has been freed.
            cur->first_child = child->next;
            if (!cur->first_child) {
                cur->last_child = nullptr;
            }
            child->parent = cur;
            cur = child;
            continue;
        }
        // Read before the node is freed; stopping at `node` keeps the walk inside the deleted
        // subtree.
        XmlNode* up = cur == node ? nullptr : cur->parent;
        free_attrs(cur);
        free_node(cur);
        cur = up;
    }
}

// The document parse: the scanner with this tree builder as its handler.
XmlNode* xxx_hxml_parse(char* buffer, int length, XmlParseError* error, int* rest)
{
    if (error) {
        *error = XmlParseError { 0, 0 };
    }
    if (rest) {
        *rest = length < 0 ? 0 : length;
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
        xml_node_del(builder.root);
        return nullptr;
    }
    if (rest) {
        *rest = static_cast<int>(parser.cursor - buffer);
    }
    return builder.root;
}
