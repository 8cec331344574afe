#pragma once
// The tree builder: handlers for the scanner's events that turn a document
// into XmlNode records.

#include "app/xml.h"

struct XmlTreeBuilder {
    XmlNode* root;
    XmlNode* current; // the innermost open element that has a node
    // Open elements whose node could not be allocated (the first of them and
    // everything inside it). While non-zero, events are dropped so that the
    // missing element's content never lands in another element.
    int lost_depth;
};

// Element start: `user` is an XmlTreeBuilder, `attrs` null-terminated
// (name, value) pairs.
void xml_node_add(void* user, const char* name, const char** attrs);
void xml_node_end(void* user, const char* name);
void xml_node_text(void* user, char* text, int len);

// Appends one attribute node to `element`; null when it cannot be allocated.
XmlNode* xml_attr_add(XmlNode* element, const char* name, const char* value);

// A zero-filled node from the current allocator, or null.
XmlNode* xml_node_alloc();
