/*
 * Moves a 32-byte key between two sides by modular exponentiation in fixed prime groups, where
 * exponents commute. InitialPing on the initiator sends key^e1 mod p. Pong on the peer answers
 * with that raised to e2. FinalPing on the initiator removes e1 with its inverse d1, and
 * ProcessFinalPing on the peer removes e2 with d2 and keys its CryptoModule with what is left.
 * Each object keeps its d as the state between its two steps and its latest result as the PPP
 * data. Exponent pairs come from a per-group prepared slot when one is waiting.
 */
#include "qel/QelPPP.h"

#include "BigNum.h"
#include "Internal.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qelcrypt.h"

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <new>

namespace qel {

namespace {

// The published safe primes (p and (p - 1) / 2 both prime): the 1024-bit
// group 2 of RFC 2409 and the 2048- and 3072-bit groups 14 and 15 of RFC 3526.
// Every party that must interoperate uses exactly these.
constexpr char k1024Bit[] =
    "1797693134862315907708391567937874531978602960487560117064444236841971802161585193689478337958649255"
    "4150218056548598050364644054819923910005079287700335581663922955313623907650873575991482257486257500"
    "7425302077447712589550957937778424442426617334727629299387668709205606050270810842907692932019128194"
    "467627007";
constexpr char k2048Bit[] =
    "3231700607131100730033891392642382824881794124114023911284200975140074170663435422261968941736356934"
    "7117901737909704191754605873209195028853758986185622153212175412514901774520270235796078236248884246"
    "1894775876411059286460994117232454266225221932305409190376805242355191256797158701170010580558776510"
    "3886184728025797605490356973256152616708133936179954133647655916036831789672907317838458968063967190"
    "0977202194168647225871031411336429319536193471636533209717077448227988588565369208645296636077250268"
    "9555059283627511211740969729980684105543595848665832916421362182310789909994486524682624169720359118"
    "52507045361090559";
constexpr char k3072Bit[] =
    "5809605995369958062791915965639201402176612226902900533702900882779736177890990861472094774477339581"
    "1473734101856463783280437298007504700982109244878669350591643715881680475409439816445166327550675016"
    "2643455639819318662899007124866081936120511979369398543329703611823291441017187680753645739127785701"
    "1849897410207519105333355801121109356897459426271845471397952675959440793493071628394122780510124618"
    "4882326024646498768504588612457842409292584262876997053125845096254195134636051554280171657144653630"
    "9402160929056108402589366256122257320208286579782186527099114508220065697817719282702453899023996917"
    "5546190770645685893438011714430426409338676314743571154537142031573004276428701433036381801705308659"
    "8307511903529460254820599313065710047273624796884155747025969464577702841484359891296328539183921179"
    "9747263269307811312988648739934779698277278461586523262128965694428421682461131870976453515250735411"
    "6344703769998514148343807";

struct Group {
    const char* prime;
    // Bit length of the random exponents drawn for this group.
    int exponentBits;
};
// Index 0, 1 and 2 stand for 1024, 2048 and 3072 bits in GroupIndex and in the prepared slots.
constexpr Group kGroups[3] = {{k1024Bit, 769}, {k2048Bit, 1009}, {k3072Bit, 1857}};

size_t GroupIndex(uint32_t modulusSize) {
    // Any size other than 1024 or 2048 falls to the 3072-bit group.
    return modulusSize == 1024 ? 0 : modulusSize == 2048 ? 1 : 2;
}

// The groups in number form, built once and only read afterwards.
struct GroupNumbers {
    BnPtr p, pMinus1, pMinus2;
    BnMontPtr mont;
};

const GroupNumbers* Numbers(size_t index) {
    // Built once on first call, even under concurrent first calls, as C++ does for function
    // statics, and never freed; a parse or allocation failure aborts the process rather than
    // returning.
    static const auto* all = [] {
        auto* n = new GroupNumbers[3];
        BnCtxPtr ctx(BN_CTX_new());
        for (size_t i = 0; i < 3; ++i) {
            BIGNUM* p = nullptr;
            if (!ctx || !BN_dec2bn(&p, kGroups[i].prime)) std::abort();
            n[i].p.reset(p);
            // p - 1 is the modulus for inverting exponents and the upper bound in InGroup; the
            // Montgomery context serves every exponentiation in the group.
            n[i].pMinus1.reset(BN_dup(p));
            n[i].pMinus2.reset(BN_dup(p));
            n[i].mont.reset(BN_MONT_CTX_new());
            if (!n[i].pMinus1 || !n[i].pMinus2 || !n[i].mont || !BN_sub_word(n[i].pMinus1.get(), 1) ||
                !BN_sub_word(n[i].pMinus2.get(), 2) || !BN_MONT_CTX_set(n[i].mont.get(), p, ctx.get()))
                std::abort();
        }
        return n;
    }();
    return &all[index];
}

// Pairs prepared ahead of time. A pair is handed out once: an exponent that
// served two exchanges would let a peer of the second replay a message of the
// first and have it decrypted.
struct PreparedPair {
    uint8_t e[QelPPP::kMaxBytes];
    uint32_t eLen = 0;
    uint8_t d[QelPPP::kMaxBytes];
    uint32_t dLen = 0;
    bool ready = false;
};
std::mutex g_preparedLock;
PreparedPair g_prepared[3];

// e: a random number of the group's exponent size from the operating
// system's generator, moved to the form 6k + 1 and then stepped by -2 and +8
// in turn until it has an inverse d modulo p - 1.
bool NewPair(size_t index, BIGNUM* e, BIGNUM* d, BN_CTX* ctx) {
    const GroupNumbers* g = Numbers(index);
    // The top bit is forced, so the exponent has exactly exponentBits bits before adjustment.
    if (!BN_priv_rand_ex(e, kGroups[index].exponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, ctx)) return false;
    BN_ULONG rest = BN_mod_word(e, 6);
    // BN_mod_word signals an error with all ones. Subtracting the remainder and adding 1 gives 6k
    // + 1.
    if (rest == static_cast<BN_ULONG>(-1) || !BN_sub_word(e, rest) || !BN_add_word(e, 1)) return false;
    Secret(e);
    for (int step = 0; step < 64; ++step) {
        ERR_set_mark();
        BIGNUM* inverse = BN_mod_inverse(d, e, g->pMinus1.get(), ctx);
        ERR_pop_to_mark();
        if (inverse) return true;
        // Candidates go 6k + 1, 6k - 1, 6k + 7, 6k + 5 and so on, always odd and never a multiple
        // of 3; after 64 candidates without an inverse the pair fails.
        if (!(step % 2 == 0 ? BN_sub_word(e, 2) : BN_add_word(e, 8))) return false;
    }
    return false;
}

bool StorePair(PreparedPair& slot, const BIGNUM* e, const BIGNUM* d) {
    // Pairs are kept as big-endian bytes; a number too long for the slot is refused.
    if (BN_num_bytes(e) > int(QelPPP::kMaxBytes) || BN_num_bytes(d) > int(QelPPP::kMaxBytes)) return false;
    slot.eLen = static_cast<uint32_t>(BN_bn2bin(e, slot.e));
    slot.dLen = static_cast<uint32_t>(BN_bn2bin(d, slot.d));
    slot.ready = true;
    return true;
}

// Takes the prepared pair of the group, if there is one.
bool TakePrepared(size_t index, BIGNUM* e, BIGNUM* d) {
    std::lock_guard<std::mutex> lock(g_preparedLock);
    PreparedPair& slot = g_prepared[index];
    if (!slot.ready) return false;
    bool ok = BN_bin2bn(slot.e, static_cast<int>(slot.eLen), e) && BN_bin2bn(slot.d, static_cast<int>(slot.dLen), d);
    // The slot is wiped whether or not the conversion succeeded, so a pair is never handed out
    // twice.
    Wipe(&slot, sizeof slot);
    slot.ready = false;
    return ok;
}

// The peer's number must lie strictly between 1 and p - 1: 0, 1 and p - 1
// come back unchanged from every exponent, and larger values are not in the
// group at all.
bool InGroup(const BIGNUM* x, const GroupNumbers* g) {
    return BN_cmp(x, BN_value_one()) > 0 && BN_cmp(x, g->pMinus1.get()) < 0;
}

} // namespace

QelPPP::QelPPP(uint32_t modulusSize) : m_modulusSize(modulusSize) {
    // m_modulusSize picks the group on every later step through GroupIndex.
    std::memset(m_state, 0, sizeof m_state);
    std::memset(m_pppData, 0, sizeof m_pppData);
}

QelPPP::~QelPPP() {
    // The state is an exponent and the data may be the transported key.
    Wipe(m_state, sizeof m_state);
    Wipe(m_pppData, sizeof m_pppData);
}

bool QelPPP::InitialPing(CryptoModule& module) {
    m_lastError = 0;
    uint8_t draw[40];
    PRNG g;
    // 40 bytes come from a freshly seeded generator, but only the first kKeySize of them key the
    // module and are sent.
    bool ok = g.SetGeneratorSeed(nullptr, 0) && g.GetRandomString(draw) && g.GetRandomString(draw + 20);
    if (!ok) {
        Wipe(draw, sizeof draw);
        return Fail(g.GetLastError());
    }
    // A first byte in 32..125 is never zero, so the key always travels as
    // exactly 32 bytes.
    draw[0] = static_cast<uint8_t>(draw[0] % 94 + 32);
    // The module is keyed before anything is sent, so the initiator already holds the key the peer
    // will recover.
    ok = module.SetCipherKey(draw, CryptoModule::kKeySize);
    if (!ok) {
        Wipe(draw, sizeof draw);
        return Fail(module.GetLastError());
    }
    ok = EncryptKey(draw, CryptoModule::kKeySize);
    Wipe(draw, sizeof draw);
    return ok;
}

bool QelPPP::Pong(const uint8_t* in, uint32_t len) {
    m_lastError = 0;
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    // Pong layers this side's own exponent over the initiator's number; the result goes back as
    // the PPP data and the inverse stays as the state for ProcessFinalPing.
    return EncryptKey(in, len);
}

bool QelPPP::FinalPing(const uint8_t* in, uint32_t len) {
    m_lastError = 0;
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    // FinalPing strips this side's exponent from the peer's answer, using the d that InitialPing
    // left in the state.
    return DecryptKey(in, len);
}

bool QelPPP::ProcessFinalPing(const uint8_t* in, uint32_t len, CryptoModule& module) {
    m_lastError = 0;
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    // The state must hold the d made by this object's Pong, or one restored by SetState.
    if (!DecryptKey(in, len)) return false;
    // Anything but 32 bytes is not a key that an initiator sent.
    if (m_pppDataLength != CryptoModule::kKeySize) return Fail(err::kInvalidInput);
    if (!module.SetCipherKey(m_pppData, m_pppDataLength)) return Fail(module.GetLastError());
    return true;
}

bool QelPPP::EncryptKey(const uint8_t* in, uint32_t len) {
    m_lastError = 0;
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    const size_t index = GroupIndex(m_modulusSize);
    const GroupNumbers* g = Numbers(index);
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr x = BnFromBytes(in, len), e(BN_secure_new()), d(BN_secure_new()), r = NewBn();
    if (!ctx || !x || !e || !d || !r) return Fail(err::kOutOfMemory);
    // Checked before any exponent is used, so a refused input leaves a prepared pair waiting.
    if (!InGroup(x.get(), g)) return Fail(err::kInvalidInput);
    // A prepared pair is used when one is waiting, otherwise a new one is made; a failure there is
    // reported as out of memory.
    if (!TakePrepared(index, e.get(), d.get()) && !NewPair(index, e.get(), d.get(), ctx.get()))
        return Fail(err::kOutOfMemory);
    if (!BN_mod_exp_mont_consttime(r.get(), x.get(), Secret(e.get()), g->p.get(), ctx.get(), g->mont.get()))
        return Fail(err::kOutOfMemory);
    // Both outputs are checked to fit before either buffer is touched, so a failure leaves the
    // previous data and state intact.
    if (BN_num_bytes(r.get()) > int(kMaxBytes) || BN_num_bytes(d.get()) > int(kMaxBytes))
        return Fail(err::kBufferTooSmall);
    Wipe(m_pppData, sizeof m_pppData);
    m_pppDataLength = static_cast<uint32_t>(BN_bn2bin(r.get(), m_pppData));
    Wipe(m_state, sizeof m_state);
    // d replaces any previous state, so a later DecryptKey on this object undoes exactly this
    // exponent.
    m_stateLength = static_cast<uint32_t>(BN_bn2bin(d.get(), m_state));
    return true;
}

bool QelPPP::DecryptKey(const uint8_t* in, uint32_t len) {
    m_lastError = 0;
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    // Without an exponent the result would be 1, taken for a key.
    if (m_stateLength == 0) return Fail(err::kKeyNotSet);
    const GroupNumbers* g = Numbers(GroupIndex(m_modulusSize));
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr x = BnFromBytes(in, len), r(BN_secure_new());
    BnPtr d(BN_secure_new());
    if (!ctx || !x || !r || !d || !BN_bin2bn(m_state, static_cast<int>(m_stateLength), d.get()))
        return Fail(err::kOutOfMemory);
    if (!InGroup(x.get(), g)) return Fail(err::kInvalidInput);
    if (!BN_mod_exp_mont_consttime(r.get(), x.get(), Secret(d.get()), g->p.get(), ctx.get(), g->mont.get()))
        return Fail(err::kOutOfMemory);
    if (BN_num_bytes(r.get()) > int(kMaxBytes)) return Fail(err::kBufferTooSmall);
    Wipe(m_pppData, sizeof m_pppData);
    // The result replaces the PPP data; the state d is kept.
    m_pppDataLength = static_cast<uint32_t>(BN_bn2bin(r.get(), m_pppData));
    return true;
}

bool QelPPP::GetPPPData(uint8_t* out, uint32_t& len) {
    // A null out is a size query: len receives the length needed and nothing is copied.
    if (!out) {
        len = m_pppDataLength;
        return true;
    }
    // len is in/out: the room offered on entry, the bytes copied on success.
    if (len < m_pppDataLength) return Fail(err::kBufferTooSmall);
    std::memcpy(out, m_pppData, m_pppDataLength);
    len = m_pppDataLength;
    return true;
}

bool QelPPP::GetState(uint8_t* out, uint32_t& len) {
    // Same size-query convention as GetPPPData, here for the exponent d.
    if (!out) {
        len = m_stateLength;
        return true;
    }
    if (len < m_stateLength) return Fail(err::kBufferTooSmall);
    std::memcpy(out, m_state, m_stateLength);
    len = m_stateLength;
    return true;
}

// Restores a saved exponent, such as one taken with _CopyState, so FinalPing or ProcessFinalPing
// can run on a new object; a zero length makes DecryptKey fail with kKeyNotSet.
bool QelPPP::SetState(const uint8_t* in, uint32_t len) {
    if (len > kMaxBytes) return Fail(err::kInvalidInput);
    Wipe(m_state, sizeof m_state);
    if (len) std::memcpy(m_state, in, len);
    m_stateLength = len;
    return true;
}

// Fills each group's slot with a new pair, replacing any pair still waiting. The lock is held only
// for the store, not while the pair is made. The first failure stops the loop and leaves later
// groups unfilled.
bool QelPPP::PrecalculateExponents() {
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr e(BN_secure_new()), d(BN_secure_new());
    if (!ctx || !e || !d) return false;
    for (size_t i = 0; i < 3; ++i) {
        if (!NewPair(i, e.get(), d.get(), ctx.get())) return false;
        std::lock_guard<std::mutex> lock(g_preparedLock);
        if (!StorePair(g_prepared[i], e.get(), d.get())) return false;
    }
    return true;
}

} // namespace qel

using qel::CryptoModule;
using qel::QelPPP;

namespace {
// The handle must come from _InitialPing or _Pong and must not yet have been deleted.
QelPPP* Ppp(void* ppp) {
    return static_cast<QelPPP*>(ppp);
}
uint32_t Result(bool ok, const QelPPP* p) {
    // 0 on success, otherwise the object's last error code.
    return ok ? 0 : p->GetLastError();
}

// Runs the first step of a side on a new object, handed out only on success.
template <typename Step> uint32_t StartSide(uint32_t modulusSize, void** ppp, Step step) {
    auto* p = new (std::nothrow) QelPPP(modulusSize);
    if (!p) return qel::err::kOutOfMemory;
    // On failure the object is deleted and *ppp is left untouched, so the caller has nothing to
    // free.
    if (!step(*p)) {
        uint32_t rc = p->GetLastError();
        delete p;
        return rc;
    }
    *ppp = p;
    return 0;
}
} // namespace

extern "C" {

uint32_t _InitialPing(uint32_t modulusSize, void* cryptoContext, void** ppp) {
    auto* module = static_cast<CryptoModule*>(cryptoContext);
    // The CryptoModule passed as cryptoContext receives the new key.
    return StartSide(modulusSize, ppp, [module](QelPPP& p) { return p.InitialPing(*module); });
}

uint32_t _Pong(uint32_t modulusSize, const uint8_t* in, uint32_t inLen, void** ppp) {
    // The responder's side starts from the initiator's number; its answer is read with
    // _CopyPPPData.
    return StartSide(modulusSize, ppp, [in, inLen](QelPPP& p) { return p.Pong(in, inLen); });
}

uint32_t _FinalPing(void* ppp, const uint8_t* in, uint32_t inLen) {
    return Result(Ppp(ppp)->FinalPing(in, inLen), Ppp(ppp));
}

uint32_t _ProcessFinalPing(void* cryptoContext, void* ppp, const uint8_t* in, uint32_t inLen) {
    // On success the module passed as cryptoContext holds the transported key.
    return Result(Ppp(ppp)->ProcessFinalPing(in, inLen, *static_cast<CryptoModule*>(cryptoContext)), Ppp(ppp));
}

void _DeletePPPContext(void* ppp) {
    // The destructor wipes the object's exponent and data before it is freed.
    delete Ppp(ppp);
}

uint32_t _CopyPPPData(void* ppp, uint8_t* out, uint32_t* outLen) {
    return Result(Ppp(ppp)->GetPPPData(out, *outLen), Ppp(ppp));
}

uint32_t _CopyState(void* ppp, uint8_t* out, uint32_t* outLen) {
    return Result(Ppp(ppp)->GetState(out, *outLen), Ppp(ppp));
}

const uint8_t* _GetPPPData(void* ppp) {
    return Ppp(ppp)->GetPPPData();
}
const uint8_t* _GetState(void* ppp) {
    return Ppp(ppp)->GetState();
}
uint32_t _PPPDataLength(void* ppp) {
    return Ppp(ppp)->PPPDataLength();
}
uint32_t _StateLength(void* ppp) {
    return Ppp(ppp)->StateLength();
}

uint32_t _SetState(void* ppp, const uint8_t* in, uint32_t inLen) {
    return Result(Ppp(ppp)->SetState(in, inLen), Ppp(ppp));
}

} // extern "C"
