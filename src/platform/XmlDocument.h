#pragma once
// XML document component over libxml2: reads and parses FileName on opening,
// never writes it. No DTD validation and no external entity, DTD or network
// access; entity expansion stays within libxml2's default limits. Text nodes
// made of white space alone (space, tab, CR, LF) are dropped wherever they stand.
//
// Names and values are UTF-8 whatever the file's encoding (UTF-8, UTF-16 with a
// byte-order mark, or any encoding that the XML declaration names and iconv
// knows, windows-1251 among them). Names compare exactly and case-sensitively.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;
class XMLNode;
class XMLNodeList;

/// A node value: nullopt stands for Null (no text or empty text).
using XMLNodeValue = std::optional<std::string>;

/// The parsed tree, shared by the document while it is open and by every node
/// and list taken from it.
struct XMLParsedTree;

class TXMLDocument {
public:
    TXMLDocument();
    ~TXMLDocument();
    TXMLDocument(const TXMLDocument&) = delete;
    TXMLDocument& operator=(const TXMLDocument&) = delete;

    /// The file that the next opening reads, relative to the working directory
    /// unless absolute. Kept when the document is closed.
    std::string FileName;

    bool Active() const;
    /// true on a closed document: reads and parses FileName anew. Throws
    /// EDOMParseError "<reason>\r\nLine: <n>\r\n<up to 40 chars of the line>"
    /// when the file is missing, unreadable or not well-formed (namespace
    /// errors and a NUL character anywhere included). A file that is not a
    /// regular one (FIFO, device, directory) or is over 64 MiB counts as
    /// unreadable and is refused before a byte is read; opening never blocks.
    /// Throws EDOMException, in libxml2's words, when the parser cannot be
    /// created. On any error the document stays closed. true on an open
    /// document does nothing.
    /// false: releases the document's hold on the parsed tree; the file is
    /// never written. Nodes still held by the caller keep their tree alive.
    void SetActive(bool active);

    /// The document's top-level nodes (elements, comments, processing
    /// instructions; the DOCTYPE declaration is not one of them).
    /// Throws EXMLDocError when the document is not open.
    XMLNodeList ChildNodes() const;

private:
    std::shared_ptr<XMLParsedTree> tree_;
};

/// The child nodes of a node in document order, every kind included. A snapshot:
/// the tree is never changed through this layer.
class XMLNodeList {
public:
    int Count() const { return static_cast<int>(nodes_.size()); }
    /// The node at `index` (0 is the first); EXMLDocError when out of range.
    XMLNode operator[](int index) const;

    /// The first node whose full name, or whose name without its namespace
    /// prefix, equals `name` and, when the list's parent lies in a namespace,
    /// lies in that namespace too (URIs compared ignoring ASCII case).
    /// nullopt when there is none. The caller checks the full name itself.
    std::optional<XMLNode> FindNode(std::string_view name) const;

private:
    friend class XMLNode;
    friend class TXMLDocument;
    XMLNodeList(std::shared_ptr<XMLParsedTree> tree, std::string parentNamespace, std::vector<_xmlNode*> nodes);

    std::shared_ptr<XMLParsedTree> tree_;
    std::string parentNamespace_;
    std::vector<_xmlNode*> nodes_;
};

class XMLNode {
public:
    enum class Kind { Element, Text, CData, Comment, ProcessingInstruction, EntityReference, Other };

    Kind NodeType() const;
    /// Full name: an element's qualified name (prefix included), a processing
    /// instruction's target, an entity reference's entity name, and "#text",
    /// "#cdata-section", "#comment" for the others.
    std::string NodeName() const;
    /// The name without its namespace prefix.
    std::string LocalName() const;
    /// The namespace URI of an element; empty for other nodes and for elements
    /// in no namespace.
    std::string NamespaceURI() const;

    XMLNodeList ChildNodes() const;

    /// An element: Null with no child node, the text of its one child when that
    /// is a text node, else EXMLDocError "Element does not contain a single
    /// text node". A text, CDATA section, comment or processing instruction:
    /// its own text (the instruction's data). An entity reference: Null. Empty
    /// text is Null.
    XMLNodeValue NodeValue() const;

private:
    friend class XMLNodeList;
    XMLNode(std::shared_ptr<XMLParsedTree> tree, _xmlNode* node) : tree_(std::move(tree)), node_(node) {}

    std::shared_ptr<XMLParsedTree> tree_;
    _xmlNode* node_;
};

/// Converts a node value to a signed 32-bit integer. Accepted: optional white
/// space (space, tab, CR, LF), then an optional "+" or "-" and decimal digits,
/// or hexadecimal digits after "$", "x", "X", "0x" or "0X" (no sign; up to
/// FFFFFFFF, taken as two's complement), then optional white space.
/// Throws EVariantTypeCastError "Could not convert variant of type (Null) into
/// type (Integer)" for Null and the same with (String) for other text, and
/// EVariantOverflowError "Overflow while converting variant of type (String)
/// into type (Integer)" for a number beyond 32 bits.
std::int32_t VariantToInteger(const XMLNodeValue& value);
