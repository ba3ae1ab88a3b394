#pragma once

#include "core/QelException.h"
#include "core/SecureBytes.h"
#include "keys/KeyFile.h"

#include <QString>

#include <string_view>
#include <vector>

namespace dvx {

// A password as UTF-16 code units in memory that is wiped when freed.
using SecretText = std::vector<char16_t, qel::WipingAllocator<char16_t>>;

inline std::u16string_view View(const SecretText& s) { return {s.data(), s.size()}; }

// Where passwords come from: the terminal without echo, or the lines of
// standard input (--password-stdin). Never the command line or environment.
class PasswordSource {
public:
    explicit PasswordSource(bool fromStdin) : m_fromStdin(fromStdin) {}
    // One password; `prompt` is shown on the terminal.
    SecretText read(const char* prompt);
    // A new password: asked twice on the terminal, once from standard input.
    // allowEmpty lets an empty answer through (it keeps the old password).
    SecretText readNew(const char* prompt, bool allowEmpty);

private:
    bool m_fromStdin;
};

// How a key file that did not open is reported: wrong credentials read as
// in the dialogs, anything else with its code.
qel_exception KeyFileFailure(const qel::KeyFile& file);

// The dialogs' minimum: user name plus password of at least 16 characters.
void CheckCredentialMinimum(const QString& user, const SecretText& password);

} // namespace dvx
