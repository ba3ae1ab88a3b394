#pragma once

#include <QString>

namespace qel {

class CryptoModule;

// Puts a file back together that another program opened while it was being
// shredded after its encryption: the encrypted file `encrypted` holds the
// content from before, and the plaintext beside it the shredder's overwritten
// bytes followed by whatever that program wrote (an open-append-close writer
// appends after the old end). The plaintext becomes the content from before
// followed by those bytes, and the encrypted file goes. Bytes the other
// program wrote inside the old length are not told from the shredder's and
// are lost with them. Returns the plaintext's path; raises qel_exception.
QString RejoinShreddedFile(CryptoModule& key, const QString& encrypted);

} // namespace qel
