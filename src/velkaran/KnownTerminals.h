#pragma once

#include <cstdint>

class TXMLDocument;

inline constexpr const char* kKnownTerminalsFile = "Velkaran.xml";

/// Whether `terminalId` is listed in Velkaran.xml (read anew on every call):
/// Config / first Options / every child node an entry, converted in order until
/// the first match. Errors of the file or of an entry are thrown.
bool IsTerminalKnown(TXMLDocument& document, std::int32_t terminalId);
