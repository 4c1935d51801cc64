#pragma once
// XML document component over libxml2: reads and parses FileName on opening,
// never writes it. No DTD validation and no external entity, DTD or network
// access; white-space-only text nodes are dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class XMLNode;
class XMLNodeList;

class TXMLDocument {
public:
    TXMLDocument();
    ~TXMLDocument();
    TXMLDocument(const TXMLDocument&) = delete;
    TXMLDocument& operator=(const TXMLDocument&) = delete;

    std::string FileName;

    bool Active() const;
    /// true on a closed document: reads and parses FileName. Throws
    /// EDOMParseError "<reason>\r\nLine: <n>\r\n<up to 40 chars of source>"
    /// when the file is missing, unreadable or not well-formed; stays closed.
    /// false: releases the parsed document and every node taken from it.
    void SetActive(bool active);

    /// The document's top-level nodes. Requires an open document.
    XMLNodeList ChildNodes();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class XMLNode;
    friend class XMLNodeList;
};
