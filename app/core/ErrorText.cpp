/*
 * Maps numeric error codes to English text and composes the error box message. Three constant
 * tables pair codes with texts: module codes from 0x20000000 up, system codes, and certificate
 * trust codes. A linear search over these tables serves every lookup. The QString form of
 * ErrorCodeText picks the table by code range and a few fixed cases. The buffer form copies that
 * text into a caller buffer. ErrorBoxText joins a caller's message with the code and its text,
 * drops cancellations, and caps the length.
 */
#include "core/ErrorText.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <algorithm>
#include <cstring>

namespace {

// One table row. The text points to a UTF-16 literal with static storage, so the row can be
// returned without copying.
struct CodeText {
    uint32_t code;
    const char16_t* text;
};

// Module codes, searched only for codes at or above 0x20000000. A code in that range without a row
// reads "Unknown error code.".
constexpr CodeText kModuleTexts[] = {
    {0x20000000, u"The input key is zero length."},
    {0x20000001, u"The output buffer is too small to hold the result."},
    {0x20000002, u"Invalid input buffer."},
    {0x20000003, u"EDC mismatch detected."},
    {0x20000004, u"Memory allocation failed."},
    {0x20000005, u"SHA-1 self-test failure."},
    {0x20000006, u"AES self-test failure."},
    {0x20000007, u"Cryptographic module is in self-test mode."},
    {0x20000008, u"Invalid request."},
    {0x20000009, u"The server is unavailable."},
    {0x2000000a, u"PRNG continuous self-test failure."},
    {0x2000000b, u"User not found.  Verify username and password."},
    {0x2000000c, u"Database error."},
    {0x2000000d, u"Invalid parameter."},
    {0x2000000e, u"The input file is not encrypted."},
    {0x2000000f, u"PRNG self-test failure."},
    {0x20000010, u"The input file is not correctly formatted."},
    {0x20000011, u"Enterprise server key is locked."},
    {0x20000012, u"File I/O error."},
    {0x20000013, u"Module integrity self-test failure."},
    {0x20000014, u"The encryption key is not set."},
    {0x20000015, u"Insufficient security level to perform the requested action."},
    {0x20000016, u"User account disabled."},
    {0x20000017, u"Decryption failed."},
    {0x20000018, u"User authentication failed."},
    {0x20000019, u"Invalid key component."},
    {0x2000001a, u"HMAC self-test failure."},
    {0x2000001b, u"PPP self-test failure."},
    {0x2000001c, u"Server exception."},
    {0x2000001d, u"Invalid video format."},
    {0x2000001e, u"Given username or email address is already in use."},
    {0x2000001f, u"The HTTP content type is not of the expected type."},
    {0x20000020, u"The server timed out your session due to inactivity."},
    {0x20000021, u"A third-party server required by the system returned an error."},
    {0x20000022, u"The filename is invalid."},
    {0x20000023, u"Failed opening shared memory."},
    {0x20000025, u"There was no match for the specified key in the index."},
    {0x20000027, u"The specified Callwyn call descriptor could not be found."},
    {0x20000028, u"The specified Callwyn call descriptor already exists."},
    {0x2000002a, u"The Delvane Server could not connect to the requested server."},
    {0x2000002f, u"The Unicode string could not be converted to Ansi."},
};

// The Windows codes this program produces or receives (file system, the
// platform layer, the key server's sockets), with Windows' own English texts
// so that a code reads the same whichever side of the system produced it.
constexpr CodeText kSystemTexts[] = {
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {5, u"Access is denied."},
    {13, u"The data is invalid."},
    {17, u"The system cannot move the file to a different disk drive."},
    {19, u"The media is write protected."},
    {21, u"The device is not ready."},
    {24, u"The program issued a command but the command length is incorrect."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {80, u"The file exists."},
    {85, u"The local device name is already in use."},
    {87, u"The parameter is incorrect."},
    {112, u"There is not enough space on the disk."},
    {145, u"The directory is not empty."},
    {183, u"Cannot create a file when that file already exists."},
    {206, u"The filename or extension is too long."},
    {223, u"The file size exceeds the limit allowed and cannot be saved."},
    {267, u"The directory name is invalid."},
    {1062, u"The service has not been started."},
    {1117, u"The request could not be performed because of an I/O device error."},
    {1155, u"No application is associated with the specified file for this operation."},
    {1223, u"The operation was canceled by the user."},
    {1326, u"The user name or password is incorrect."},
    {1413, u"Invalid index."},
    {1450, u"Insufficient system resources exist to complete the requested service."},
    {1460, u"This operation returned because the timeout period expired."},
    {1921, u"The name of the file cannot be resolved by the system."},
    {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, u"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, u"An invalid argument was supplied."},
    {10024, u"Too many open sockets."},
    {10035, u"A non-blocking socket operation could not be completed immediately."},
    {10038, u"An operation was attempted on something that is not a socket."},
    {10048, u"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, u"The requested address is not valid in its context."},
    {10050, u"A socket operation encountered a dead network."},
    {10051, u"A socket operation was attempted to an unreachable network."},
    {10052, u"The connection has been broken due to keep-alive activity detecting a failure while the operation was "
            u"in progress."},
    {10053, u"An established connection was aborted by the software in your host machine."},
    {10054, u"An existing connection was forcibly closed by the remote host."},
    {10055, u"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            u"because a queue was full."},
    {10056, u"A connect request was made on an already connected socket."},
    {10057, u"A request to send or receive data was disallowed because the socket is not connected and (when sending "
            u"on a datagram socket using a sendto call) no address was supplied."},
    {10058, u"A request to send or receive data was disallowed because the socket had already been shut down in that "
            u"direction with a previous shutdown call."},
    {10060, u"A connection attempt failed because the connected party did not properly respond after a period of time, "
            u"or established connection failed because connected host has failed to respond."},
    {10061, u"No connection could be made because the target machine actively refused it."},
    {10064, u"A socket operation failed because the destination host was down."},
    {10065, u"A socket operation was attempted to an unreachable host."},
    {11001, u"No such host is known."},
    {11002, u"This is usually a temporary error during hostname resolution and means that the local server did not "
            u"receive a response from an authoritative server."},
    {11003, u"A non-recoverable error occurred during a database lookup."},
    {11004, u"The requested name is valid, but no data of the requested type was found."},
};

// The Windows trust codes of a key server certificate that does not verify.
constexpr CodeText kTrustTexts[] = {
    {0x800B0101, u"A required certificate is not within its validity period when verifying against the current "
                 u"system clock or the timestamp in the signed file."},
    {0x800B0109, u"A certificate chain processed, but terminated in a root certificate which is not trusted by the "
                 u"trust provider."},
    {0x800B010F, u"The certificate's CN name does not match the passed value."},
    {0x80090326, u"The message received was unexpected or badly formatted."},
};

// Linear search; the tables are small and searched only when a message is built. The first
// matching row wins, and nullptr means the code is absent.
const char16_t* Find(const CodeText* begin, const CodeText* end, uint32_t code) {
    const auto it = std::find_if(begin, end, [code](const CodeText& entry) { return entry.code == code; });
    return it == end ? nullptr : it->text;
}

} // namespace

QString ErrorCodeText(uint32_t code) {
    // Success has its own text, ahead of every table.
    if (code == qel::err::kSuccess) return QStringLiteral("No error.");
    // Trust codes are tested first because they lie above 0x20000000 too; otherwise 0x800B0101
    // would fall into the module branch and read "Unknown error code.".
    if (const char16_t* trust = Find(std::begin(kTrustTexts), std::end(kTrustTexts), code))
        return QString::fromUtf16(trust);
    // Any remaining code at or above 0x20000000 is answered from the module table alone, never
    // from the system table.
    if (code >= 0x20000000u) {
        const char16_t* text = Find(std::begin(kModuleTexts), std::end(kModuleTexts), code);
        return text ? QString::fromUtf16(text) : QStringLiteral("Unknown error code.");
    }
    // These three codes have texts that are not kept in the system table.
    switch (code) {
    case 404:
        return QStringLiteral("The server has not found anything matching the requested URI (Uniform Resource "
                              "Identifier).");
    case 12007:
        return QStringLiteral("Could not connect to the specified server.");
    case 12029:
        return QStringLiteral("Could not connect to the specified server port.");
    default:
        break;
    }
    // A smaller code found in no table gives an empty string, not an "unknown" text, so the error
    // box shows the code with nothing after it.
    const char16_t* text = Find(std::begin(kSystemTexts), std::end(kSystemTexts), code);
    return text ? QString::fromUtf16(text) : QString();
}

void ErrorCodeText(uint32_t code, char16_t* buffer, uint32_t& capacity) {
    // With no room even for the terminator, nothing is written and capacity reports 0.
    if (!buffer || capacity == 0) {
        capacity = 0;
        return;
    }
    const QString text = ErrorCodeText(code);
    // Leaves one slot for the terminator. With capacity 5 and "Access is denied.", four characters
    // "Acce" are copied and capacity becomes 4.
    const uint32_t written = static_cast<uint32_t>(std::min<qsizetype>(text.size(), capacity - 1));
    std::memcpy(buffer, text.utf16(), written * sizeof(char16_t));
    // Always terminated, even when the text was cut.
    buffer[written] = u'\0';
    // Counts the characters written, without the terminator, so a caller can compare it with the
    // full text length to detect truncation.
    capacity = written;
}

// Returns nothing for either cancellation code, so callers show no box. Otherwise it builds the
// message, for example text "Could not open" with code 5 gives "Could not open (5).\n\nAccess is
// denied.". A success code passes the text through unchanged.
std::optional<QString> ErrorBoxText(uint32_t code, const QString& text) {
    // Both "cancelled" codes end an operation on the user's own request.
    if (code == qel::err::kCancelled || code == qel::syserr::kCancelled) return std::nullopt;
    // One substitution pass: a message that contains "%2" stays as it is.
    QString composed = code == qel::err::kSuccess
                           ? text
                           : QStringLiteral("%1 (%2).\n\n%3").arg(text, QString::number(code), ErrorCodeText(code));
    // The cap applies to the whole composed message, code and code text included, so a long caller
    // text can push the code text off the end.
    if (composed.size() > kErrorBoxMaxLength) {
        // Never leave half a surrogate pair at the end.
        composed.truncate(composed.at(kErrorBoxMaxLength - 1).isHighSurrogate() ? kErrorBoxMaxLength - 1
                                                                                : kErrorBoxMaxLength);
    }
    // When the character at index 638 is a high surrogate, the text is cut to 638 characters so
    // that its low half is not dropped alone.
    return composed;
}
