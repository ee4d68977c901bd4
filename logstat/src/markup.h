// The characters that markup reserves, for the page (html.cpp) and the
// JUnit results (junit.cpp) alike.
#ifndef K2780_LOGSTAT_MARKUP_H
#define K2780_LOGSTAT_MARKUP_H

namespace logstat {

// The entity that stands for c in text and in a quoted attribute, or nullptr
// when c stands for itself.
inline const char* markup_entity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    default:
        return nullptr;
    }
}

} // namespace logstat

#endif
