#pragma once

#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace QM
{
    // A strict check of XML text before the framework's parser sees it. That parser loops
    // for ever or expands entities without bound on some malformed or hostile documents,
    // so only plain well-formed XML passes: an optional declaration, one root element
    // nested at most maxDepth deep, quoted attributes, the predefined and numeric
    // character references, comments and CDATA; no DTD, no other processing instruction.
    // At most maxNames distinct tag and attribute names: the framework keeps every name in a
    // sorted pool for good, at a cost that grows with the square of their count.
    // The text ends at its first zero byte, as the framework's strings do.
    class XmlScreen
    {
    public:
        XmlScreen (std::string_view text, int maxDepth, std::size_t maxNames = std::numeric_limits<std::size_t>::max());

        bool isAcceptable();

    private:
        bool prolog();
        bool element();
        bool startTag (bool& selfClosing);
        bool endTag();
        bool attribute();
        bool attributeValue();
        bool content (bool& endTagFollows);
        bool reference();
        bool comment();
        bool cdata();
        bool name (std::string_view& result);
        void whitespace();
        bool skipPast (std::string_view terminator);

        bool atEnd() const { return position >= text.size(); }
        char peek (std::size_t ahead = 0) const { return position + ahead < text.size() ? text[position + ahead] : '\0'; }
        bool startsWith (std::string_view prefix) const { return text.substr (position).starts_with (prefix); }

        std::string_view text;
        std::size_t position = 0;
        int maxDepth;
        std::size_t maxNames;
        std::vector<std::string_view> open;
        std::unordered_set<std::string_view> names;
    };
}
