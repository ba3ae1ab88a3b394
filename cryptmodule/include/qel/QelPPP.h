#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

class CryptoModule;

// One side of a three-pass key transport (ping, pong, final ping) by
// commutative exponentiation modulo a fixed safe prime: the initiator's fresh
// 32-byte key reaches the responder's key object without a shared secret and
// without travelling in the clear. The exchange is not authenticated; callers
// that need to know who answered must add that themselves.
//
// A responder may export its exponent (GetState) between messages and give it
// to a later object (SetState); that state is a secret. Numbers travel as
// unsigned big-endian byte strings of minimal length. The modulus size picks
// the group: 1024 and 2048 bits, and 3072 for any other value. One object per
// thread; the object wipes its exponent and data when destroyed.
class QEL_API QelPPP {
public:
    static constexpr uint32_t kMaxBytes = 1024;

    explicit QelPPP(uint32_t modulusSize);
    QelPPP(const QelPPP&) = delete;
    QelPPP& operator=(const QelPPP&) = delete;
    ~QelPPP();

    // Initiator: makes a fresh key, sets it into `module`, and prepares the ping.
    bool InitialPing(CryptoModule& module);
    // Responder: answers a ping.
    bool Pong(const uint8_t* in, uint32_t len);
    // Initiator: answers the pong with the final ping.
    bool FinalPing(const uint8_t* in, uint32_t len);
    // Responder: recovers the initiator's key from the final ping into `module`.
    bool ProcessFinalPing(const uint8_t* in, uint32_t len, CryptoModule& module);

    // One exponentiation with a new exponent pair; keeps the inverse as state.
    bool EncryptKey(const uint8_t* in, uint32_t len);
    // One exponentiation with the inverse exponent held as state.
    bool DecryptKey(const uint8_t* in, uint32_t len);

    // A null `out` asks for the length.
    bool GetPPPData(uint8_t* out, uint32_t& len);
    const uint8_t* GetPPPData() const { return m_pppData; }
    uint32_t PPPDataLength() const { return m_pppDataLength; }
    bool GetState(uint8_t* out, uint32_t& len);
    const uint8_t* GetState() const { return m_state; }
    uint32_t StateLength() const { return m_stateLength; }
    bool SetState(const uint8_t* in, uint32_t len);

    // Prepares one exponent pair per modulus size ahead of time. Each
    // prepared pair serves exactly one later exchange of its size; after that
    // exchanges draw fresh pairs again.
    static bool PrecalculateExponents();

    uint32_t GetLastError() const { return m_lastError; }
    bool CheckModuleStatus() const { return true; }

private:
    bool Fail(uint32_t code) {
        m_lastError = code;
        return false;
    }

    uint32_t m_lastError = 0;
    uint8_t m_state[kMaxBytes];
    uint32_t m_stateLength = 0;
    uint8_t m_pppData[kMaxBytes];
    uint32_t m_pppDataLength = 0;
    uint32_t m_modulusSize;
};

} // namespace qel
