#include "KnownTerminals.h"

#include "XmlDocument.h"

namespace {

// Closes the document on every way out of the check, errors included.
class DocumentCloser {
public:
    explicit DocumentCloser(TXMLDocument& document) : document_(document) {}
    ~DocumentCloser() { document_.SetActive(false); }
    DocumentCloser(const DocumentCloser&) = delete;
    DocumentCloser& operator=(const DocumentCloser&) = delete;

private:
    TXMLDocument& document_;
};

} // namespace

bool IsTerminalKnown(TXMLDocument& document, std::int32_t terminalId)
{
    document.FileName = kKnownTerminalsFile;
    document.SetActive(true); // parses the file now, on every call
    const DocumentCloser closer(document);

    // The lookup also matches a prefixed name; only the exact name counts.
    const auto config = document.ChildNodes().FindNode("Config");
    if (!config || config->NodeName() != "Config")
        return false;
    const auto options = config->ChildNodes().FindNode("Options");
    if (!options || options->NodeName() != "Options")
        return false;

    const XMLNodeList entries = options->ChildNodes();
    for (int i = 0; i < entries.Count(); ++i) {
        if (VariantToInteger(entries[i].NodeValue()) == terminalId)
            return true;
    }
    return false;
}
