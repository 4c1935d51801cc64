#pragma once
// The exception family that the application's code raises and the boxes show.
// Every error that reaches the operator travels as one of these; the message is
// the text shown, exactly as built by the raiser.

#include <stdexcept>
#include <string>
#include <system_error>

/// Root of the family: carries the message shown in the standard error box.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    /// The text as raised, without the full stop that the error box may add.
    std::string Message() const { return what(); }
};

/// Text-to-number conversion refused ("'%s' is not a valid integer value").
class EConvertError : public Exception { using Exception::Exception; };

/// Registry value of the wrong type, a value that cannot be written, or a
/// hive file that cannot be read or parsed.
class ERegistryException : public Exception { using Exception::Exception; };

/// Network components.
class EIdException : public Exception { using Exception::Exception; };
class EIdNoBindingsSpecified : public EIdException { using EIdException::EIdException; };
class EIdCouldNotBindSocket : public EIdException { using EIdException::EIdException; };
class EIdInvalidSocket : public EIdException { using EIdException::EIdException; };
class EIdPackageSizeTooBig : public EIdException { using EIdException::EIdException; };
class EIdNotAllBytesSent : public EIdException { using EIdException::EIdException; };
/// "Socket Error # %d", CR LF and the system's text for the errno, which
/// LastError holds.
class EIdSocketError : public EIdException {
public:
    explicit EIdSocketError(int lastError)
        : EIdException("Socket Error # " + std::to_string(lastError) + "\r\n" + std::system_category().message(lastError)),
          LastError(lastError)
    {
    }
    int LastError;
};

/// XML document: a file that cannot be read or parsed, and node access errors.
class EDOMParseError : public Exception { using Exception::Exception; };
/// The XML parser itself cannot be created; the message is the parser library's.
class EDOMException : public Exception { using Exception::Exception; };
class EXMLDocError : public Exception { using Exception::Exception; };

/// Conversions of an XML node value to an integer.
class EVariantError : public Exception { using Exception::Exception; };
class EVariantTypeCastError : public EVariantError { using EVariantError::EVariantError; };
class EVariantOverflowError : public EVariantError { using EVariantError::EVariantError; };

/// Database: "SQL Error: %s" or "Cannot connect to SQL server"; ErrorCode is
/// the client library's error number.
class EZSQLException : public Exception {
public:
    EZSQLException(int errorCode, const std::string& message) : Exception(message), ErrorCode(errorCode) {}
    int ErrorCode;
};
