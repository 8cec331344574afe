// Arbitrary bytes through the XML reader: parse in place, look a few names
// up, walk the tree, free it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/xml.h"

namespace {

// Touches every node and string so that a dangling pointer shows up.
size_t walk(const XmlNode* root)
{
    size_t sum = 0;
    const XmlNode* n = root;
    while (n) {
        sum += std::strlen(n->name);
        if (n->text) {
            sum += static_cast<size_t>(n->text_len) + (n->text[n->text_len] == '\0');
        }
        for (const XmlNode* a = n->first_attr; a; a = a->next) {
            sum += std::strlen(a->name) + std::strlen(a->text);
        }
        if (n->first_child) {
            n = n->first_child;
            continue;
        }
        while (n && n != root && !n->next) {
            n = n->parent;
        }
        n = (n && n != root) ? n->next : nullptr;
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    // Exactly size + 1 bytes, so any read past the terminator is caught.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    XmlNode* root = xxx_hxml_parse(buf.data(), static_cast<int>(size));
    if (!root) {
        return 0;
    }
    volatile size_t sink = walk(root);
    (void)sink;
    for (const char* name : { "pusher", "src", "a", "b" }) {
        if (XmlNode* child = xml_node_get(root, name)) {
            (void)xml_node_get(child, "src");
        }
    }
    if (root->first_child) {
        xml_node_del(root->last_child); // unlink and free a subtree first
    }
    xml_node_del(root);
    return 0;
}
