#include "XmlDocument.h"

#include "Exceptions.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h> // xmlCreateMemoryParserCtxt
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct XMLParsedTree {
    explicit XMLParsedTree(xmlDocPtr d) : doc(d) {}
    ~XMLParsedTree() { xmlFreeDoc(doc); }
    XMLParsedTree(const XMLParsedTree&) = delete;
    XMLParsedTree& operator=(const XMLParsedTree&) = delete;
    xmlDocPtr doc;
};

namespace {

const char* const kNotSingleTextNode = "Element does not contain a single text node";

// External entities, the external DTD subset and network access all stay off:
// no NOENT, DTDLOAD, DTDVALID or XINCLUDE, and no HUGE, so libxml2's limits on
// entity expansion hold. White-space text is dropped by our own pass, since
// NOBLANKS keeps it in places (the sole content of an element, for one).
constexpr int kParseOptions = XML_PARSE_NONET;

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() { if (fd >= 0) ::close(fd); }
};

struct ParserContext {
    xmlParserCtxtPtr ctxt;
    ~ParserContext()
    {
        if (!ctxt)
            return;
        if (ctxt->myDoc)
            xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
        xmlFreeParserCtxt(ctxt);
    }
};

[[noreturn]] void throwParseError(const std::string& reason, int line, const std::string& source)
{
    char lineText[16];
    std::snprintf(lineText, sizeof lineText, "%d", line);
    throw EDOMParseError(reason + "\r\n" + "Line" + ": " + lineText + "\r\n" + source);
}

// Larger lists are refused unread: every datagram parses the whole file.
constexpr std::size_t kMaxFileBytes = 64u << 20;

[[noreturn]] void throwUnreadable(const std::string& why)
{
    throwParseError("The file cannot be read: " + why + ".", 0, {});
}

std::string readWholeFile(const std::string& fileName)
{
    // Non-blocking, so that a FIFO without a writer cannot hold the open;
    // anything but a regular file is refused before a byte is read.
    FileDescriptor file;
    file.fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throwParseError("The system cannot locate the object specified.", 0, {});
        throwUnreadable(std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        throwUnreadable(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throwUnreadable("it is not a regular file");
    const auto tooLarge = [] { throwUnreadable("it is larger than 64 MiB"); };
    if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes)
        tooLarge();

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwUnreadable(std::strerror(errno));
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxFileBytes) // grew while being read
            tooLarge();
    }
    return bytes;
}

// The first error that the parser reports, with the line of the document
// where it stood, taken while the parser's input still points at it.
struct FirstError {
    xmlParserCtxtPtr document = nullptr;
    bool seen = false;
    std::string reason;
    int line = 0;
    std::string source;
};

std::string withoutTrailingBreaks(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string firstCharacters(const char* begin, const char* end, int count)
{
    const char* p = begin;
    for (int taken = 0; p < end && taken < count; ++taken) {
        ++p;
        while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80)
            ++p; // UTF-8 continuation byte
    }
    return std::string(begin, p);
}

// XML allows no character 0, yet libxml2 takes one for the end of its input:
// after the root element it would end the document without a word.
const char* const kNulCharacter = "The file contains a NUL character, which XML does not allow";

// Where the parser stands in the document itself: its line, that line's first
// 40 characters, and whether it stands on a NUL character. The parser's buffer
// is UTF-8. Leaves the place untouched when the parser has no input.
struct ParsePlace {
    int line = 0;
    std::string source;
    bool atNul = false;
};

void findPlace(xmlParserCtxtPtr ctxt, ParsePlace& place)
{
    xmlParserInputPtr input = ctxt->inputNr > 0 ? ctxt->inputTab[0] : ctxt->input;
    if (!input || !input->base || !input->cur)
        return;
    place.line = input->line;
    const char* base = reinterpret_cast<const char*>(input->base);
    const char* cur = reinterpret_cast<const char*>(input->cur);
    const char* end = input->end ? reinterpret_cast<const char*>(input->end) : cur + std::strlen(cur);
    if (cur > end)
        cur = end;
    place.atNul = cur < end && *cur == '\0';
    const char* lineStart = cur;
    while (lineStart > base && lineStart[-1] != '\n' && lineStart[-1] != '\r')
        --lineStart;
    const char* lineEnd = cur;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r' && *lineEnd != '\0')
        ++lineEnd;
    place.source = firstCharacters(lineStart, lineEnd, 40);
}

// libxml2 hands the error to the context that raised it, which is a context of
// its own while it checks an entity's replacement text; that one inherits
// _private, so the document's context is reached through it.
void collectError(void* userData, xmlErrorPtr error)
{
    auto first = static_cast<FirstError*>(static_cast<xmlParserCtxtPtr>(userData)->_private);
    if (!first || first->seen || error->level < XML_ERR_ERROR)
        return;
    first->seen = true;
    first->reason = error->message ? withoutTrailingBreaks(error->message) : "Unknown parse error";

    // Report against the document itself, also when the error lies inside an
    // entity's replacement text.
    ParsePlace place;
    place.line = error->line;
    findPlace(first->document, place);
    first->line = place.line;
    first->source = std::move(place.source);
    if (place.atNul)
        first->reason = kNulCharacter; // libxml2's own reason names a symptom
}

// libxml2 reports a parser that cannot be created to the thread's structured
// handler, as no context exists yet; this one keeps its first message and
// keeps it off stderr.
class CreationErrors {
public:
    CreationErrors() : handler_(xmlStructuredError), context_(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(this, &CreationErrors::collect);
    }
    ~CreationErrors() { xmlSetStructuredErrorFunc(context_, handler_); }
    CreationErrors(const CreationErrors&) = delete;
    CreationErrors& operator=(const CreationErrors&) = delete;

    std::string message;

private:
    static void collect(void* self, xmlErrorPtr error)
    {
        auto* errors = static_cast<CreationErrors*>(self);
        if (errors->message.empty() && error->message)
            errors->message = withoutTrailingBreaks(error->message);
    }

    xmlStructuredErrorFunc handler_;
    void* context_;
};

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isBlank(const xmlChar* text)
{
    if (!text)
        return true;
    for (; *text; ++text)
        if (!isXmlSpace(static_cast<char>(*text)))
            return false;
    return true;
}

// Drops every text node made of white space alone. Entity references are not
// entered: their children belong to the entity declaration.
void dropBlankText(xmlNodePtr parent)
{
    xmlNodePtr node = parent->children;
    while (node) {
        xmlNodePtr next = node->next;
        if (node->type == XML_TEXT_NODE && isBlank(node->content)) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        } else if (node->type == XML_ELEMENT_NODE) {
            dropBlankText(node);
        }
        node = next;
    }
}

std::vector<xmlNodePtr> childrenOf(xmlNodePtr parent)
{
    std::vector<xmlNodePtr> nodes;
    if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE)
        return nodes; // entity references and leaves expose no children
    for (xmlNodePtr child = parent->children; child; child = child->next)
        if (child->type != XML_DTD_NODE)
            nodes.push_back(child);
    return nodes;
}

std::string toString(const xmlChar* text)
{
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

XMLNodeValue valueOf(const xmlChar* text)
{
    if (!text || !*text)
        return std::nullopt;
    return toString(text);
}

} // namespace

// --- TXMLDocument -----------------------------------------------------------

TXMLDocument::TXMLDocument() = default;
TXMLDocument::~TXMLDocument() = default;

bool TXMLDocument::Active() const
{
    return tree_ != nullptr;
}

void TXMLDocument::SetActive(bool active)
{
    if (!active) {
        tree_.reset();
        return;
    }
    if (tree_)
        return;

    // Read the bytes ourselves: libxml2's own file loader would also accept
    // URLs and compressed files.
    const std::string bytes = readWholeFile(FileName);

    if (bytes.empty())
        throwParseError("Document is empty", 1, {});

    xmlInitParser();
    ParserContext parser{nullptr};
    {
        const CreationErrors errors;
        parser.ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
        if (!parser.ctxt)
            throw EDOMException(errors.message.empty() ? "The XML parser cannot be created" : errors.message);
    }
    FirstError firstError;
    firstError.document = parser.ctxt;
    parser.ctxt->_private = &firstError;
    parser.ctxt->sax->serror = collectError; // also keeps libxml2 off stderr
    xmlCtxtUseOptions(parser.ctxt, kParseOptions);

    xmlParseDocument(parser.ctxt);

    const bool wellFormed = parser.ctxt->wellFormed && parser.ctxt->nsWellFormed && parser.ctxt->myDoc;
    if (!wellFormed) {
        if (firstError.seen)
            throwParseError(firstError.reason, firstError.line, firstError.source);
        throwParseError("The document is not well-formed.", 0, {});
    }
    // Well-formed up to a NUL character, where libxml2 saw the end.
    ParsePlace stop;
    findPlace(parser.ctxt, stop);
    if (stop.atNul)
        throwParseError(kNulCharacter, stop.line, stop.source);
    auto tree = std::make_shared<XMLParsedTree>(parser.ctxt->myDoc);
    parser.ctxt->myDoc = nullptr;
    dropBlankText(reinterpret_cast<xmlNodePtr>(tree->doc));
    tree_ = std::move(tree);
}

XMLNodeList TXMLDocument::ChildNodes() const
{
    if (!tree_)
        throw EXMLDocError("The XML document is not active");
    return XMLNodeList(tree_, {}, childrenOf(reinterpret_cast<xmlNodePtr>(tree_->doc)));
}

// --- XMLNodeList ------------------------------------------------------------

XMLNodeList::XMLNodeList(std::shared_ptr<XMLParsedTree> tree, std::string parentNamespace, std::vector<_xmlNode*> nodes)
    : tree_(std::move(tree)), parentNamespace_(std::move(parentNamespace)), nodes_(std::move(nodes))
{
}

XMLNode XMLNodeList::operator[](int index) const
{
    if (index < 0 || index >= Count())
        throw EXMLDocError("List index out of bounds (" + std::to_string(index) + ")");
    return XMLNode(tree_, nodes_[static_cast<std::size_t>(index)]);
}

std::optional<XMLNode> XMLNodeList::FindNode(std::string_view name) const
{
    for (xmlNodePtr node : nodes_) {
        const XMLNode candidate(tree_, node);
        if (candidate.NodeName() != name && candidate.LocalName() != name)
            continue;
        if (!parentNamespace_.empty() && !equalsIgnoringAsciiCase(candidate.NamespaceURI(), parentNamespace_))
            continue;
        return candidate;
    }
    return std::nullopt;
}

// --- XMLNode ----------------------------------------------------------------

XMLNode::Kind XMLNode::NodeType() const
{
    switch (node_->type) {
    case XML_ELEMENT_NODE: return Kind::Element;
    case XML_TEXT_NODE: return Kind::Text;
    case XML_CDATA_SECTION_NODE: return Kind::CData;
    case XML_COMMENT_NODE: return Kind::Comment;
    case XML_PI_NODE: return Kind::ProcessingInstruction;
    case XML_ENTITY_REF_NODE: return Kind::EntityReference;
    default: return Kind::Other;
    }
}

std::string XMLNode::NodeName() const
{
    switch (node_->type) {
    case XML_ELEMENT_NODE:
        if (node_->ns && node_->ns->prefix)
            return toString(node_->ns->prefix) + ":" + toString(node_->name);
        return toString(node_->name);
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    default: return toString(node_->name);
    }
}

std::string XMLNode::LocalName() const
{
    const std::string name = NodeName();
    if (node_->type != XML_ELEMENT_NODE)
        return name;
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string XMLNode::NamespaceURI() const
{
    if (node_->type == XML_ELEMENT_NODE && node_->ns)
        return toString(node_->ns->href);
    return {};
}

XMLNodeList XMLNode::ChildNodes() const
{
    return XMLNodeList(tree_, NamespaceURI(), childrenOf(node_));
}

XMLNodeValue XMLNode::NodeValue() const
{
    switch (node_->type) {
    case XML_ELEMENT_NODE: {
        xmlNodePtr child = node_->children;
        if (!child)
            return std::nullopt;
        if (child->next || child->type != XML_TEXT_NODE)
            throw EXMLDocError(kNotSingleTextNode);
        return valueOf(child->content);
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return valueOf(node_->content);
    default:
        return std::nullopt;
    }
}

// --- Conversion -------------------------------------------------------------

std::int32_t VariantToInteger(const XMLNodeValue& value)
{
    if (!value)
        throw EVariantTypeCastError("Could not convert variant of type (Null) into type (Integer)");
    const auto notAnInteger = [] {
        return EVariantTypeCastError("Could not convert variant of type (String) into type (Integer)");
    };
    const auto overflow = [] {
        return EVariantOverflowError("Overflow while converting variant of type (String) into type (Integer)");
    };

    std::string_view text = *value;
    while (!text.empty() && isXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back()))
        text.remove_suffix(1);

    const auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };

    std::string_view hex;
    bool isHex = false;
    if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
        hex = text.substr(1);
        isHex = true;
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        hex = text.substr(2);
        isHex = true;
    }
    if (isHex) {
        if (hex.empty())
            throw notAnInteger();
        std::uint64_t magnitude = 0;
        for (char c : hex) {
            const int digit = hexDigit(c);
            if (digit < 0)
                throw notAnInteger();
            magnitude = magnitude * 16 + static_cast<unsigned>(digit);
            if (magnitude > 0xFFFFFFFFu) {
                // Still refuse a text with a non-digit further on as "no integer".
                for (char rest : hex)
                    if (hexDigit(rest) < 0)
                        throw notAnInteger();
                throw overflow();
            }
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    }

    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        throw notAnInteger();
    for (char c : text)
        if (c < '0' || c > '9')
            throw notAnInteger();
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > limit)
            throw overflow();
    }
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}
