#include "core/XmlScreen.h"

namespace QM
{
namespace
{
    bool isNameStart (char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
    bool isNameChar (char c) { return isNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
    bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool isDigit (char c) { return c >= '0' && c <= '9'; }
    bool isHexDigit (char c) { return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}

XmlScreen::XmlScreen (std::string_view xmlText, int maxNestingDepth, std::size_t maxDistinctNames)
    : text (xmlText.substr (0, xmlText.find ('\0'))), maxDepth (maxNestingDepth), maxNames (maxDistinctNames)
{
}

bool XmlScreen::isAcceptable()
{
    if (! prolog() || ! element())
        return false;

    // After the root: only whitespace and comments.
    for (whitespace(); ! atEnd(); whitespace())
        if (! startsWith ("<!--") || ! comment())
            return false;

    return true;
}

bool XmlScreen::prolog()
{
    whitespace();
    if (startsWith ("<?xml") && isSpace (peek (5)) && ! skipPast ("?>"))
        return false;

    for (whitespace(); startsWith ("<!--"); whitespace())
        if (! comment())
            return false;

    return peek() == '<' && isNameStart (peek (1));
}

// The root and everything inside it, without recursion: `open` holds the names to close.
bool XmlScreen::element()
{
    for (;;)
    {
        bool selfClosing = false;
        if (! startTag (selfClosing))
            return false;
        if (selfClosing && open.empty())
            return true;

        // Content of the innermost open element, up to a child's start tag.
        for (;;)
        {
            bool endTagFollows = false;
            if (! content (endTagFollows))
                return false;
            if (! endTagFollows)
                break;
            if (! endTag())
                return false;
            if (open.empty())
                return true;
        }
    }
}

bool XmlScreen::startTag (bool& selfClosing)
{
    ++position; // '<'
    std::string_view tagName;
    if (! name (tagName))
        return false;

    for (;;)
    {
        const bool spaced = isSpace (peek());
        whitespace();

        if (startsWith ("/>"))
        {
            position += 2;
            selfClosing = true;
            return true;
        }

        if (peek() == '>')
        {
            ++position;
            selfClosing = false;
            open.push_back (tagName);
            return static_cast<int> (open.size()) <= maxDepth;
        }

        if (! spaced || ! attribute())
            return false;
    }
}

bool XmlScreen::endTag()
{
    position += 2; // "</"
    std::string_view tagName;
    if (! name (tagName) || tagName != open.back())
        return false;

    whitespace();
    if (peek() != '>')
        return false;

    ++position;
    open.pop_back();
    return true;
}

bool XmlScreen::attribute()
{
    std::string_view attributeName;
    if (! name (attributeName))
        return false;

    whitespace();
    if (peek() != '=')
        return false;

    ++position;
    whitespace();
    return attributeValue();
}

bool XmlScreen::attributeValue()
{
    const char quote = peek();
    if (quote != '"' && quote != '\'')
        return false;

    for (++position; ! atEnd(); )
    {
        const char c = peek();
        if (c == quote)
        {
            ++position;
            return true;
        }
        if (c == '<')
            return false;
        if (c == '&')
        {
            if (! reference())
                return false;
        }
        else
        {
            ++position;
        }
    }
    return false;
}

// Text, references, comments and CDATA up to the next tag: a child's start tag, or (then
// `endTagFollows`) the end tag of the open element.
bool XmlScreen::content (bool& endTagFollows)
{
    while (! atEnd())
    {
        const char c = peek();

        if (c == '&')
        {
            if (! reference())
                return false;
        }
        else if (c != '<')
        {
            ++position;
        }
        else if (startsWith ("</"))
        {
            endTagFollows = true;
            return true;
        }
        else if (startsWith ("<!--"))
        {
            if (! comment())
                return false;
        }
        else if (startsWith ("<![CDATA["))
        {
            if (! cdata())
                return false;
        }
        else
        {
            endTagFollows = false;
            return isNameStart (peek (1));
        }
    }
    return false;
}

bool XmlScreen::reference()
{
    ++position; // '&'
    std::size_t length = 0;

    if (peek() == '#' && (peek (1) == 'x' || peek (1) == 'X'))
    {
        for (position += 2; isHexDigit (peek()) && length < 6; ++position)
            ++length;
    }
    else if (peek() == '#')
    {
        for (++position; isDigit (peek()) && length < 7; ++position)
            ++length;
    }
    else
    {
        for (const std::string_view predefined : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            if (startsWith (predefined))
            {
                position += predefined.size();
                return true;
            }
        return false;
    }

    if (length == 0 || peek() != ';')
        return false;
    ++position;
    return true;
}

bool XmlScreen::comment()
{
    position += 4; // "<!--"
    return skipPast ("-->");
}

bool XmlScreen::cdata()
{
    position += 9; // "<![CDATA["
    return skipPast ("]]>");
}

bool XmlScreen::name (std::string_view& result)
{
    const auto start = position;
    if (! isNameStart (peek()))
        return false;

    while (isNameChar (peek()))
        ++position;

    result = text.substr (start, position - start);
    names.insert (result);
    return names.size() <= maxNames;
}

void XmlScreen::whitespace()
{
    while (isSpace (peek()))
        ++position;
}

bool XmlScreen::skipPast (std::string_view terminator)
{
    const auto found = text.find (terminator, position);
    if (found == std::string_view::npos)
        return false;

    position = found + terminator.size();
    return true;
}
}
