// Ping-pong key transport: both sides end with the initiator's key, the
// numbers on the wire are what the published groups make of it, and what a
// peer sends is checked before it is used.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/QelPPP.h"
#include "qelcrypt.h"

#include <openssl/bn.h>

#include <memory>

namespace {

namespace err = qel::err;
using qel::CryptoModule;
using qel::QelPPP;

// Runs the three-message key transport between two QelPPP objects and checks every wire value
// against libcrypto arithmetic. InitialPing sends the initiator's CryptoModule key raised to one
// exponent, Pong raises that to the responder's exponent, FinalPing removes the initiator's
// exponent, and ProcessFinalPing removes the responder's, which leaves the key in the responder's
// data and CryptoModule. PowMod repeats each step modulo the prime picked by size, so the tests
// can trace the numbers. The remaining tests probe the range checks on peer numbers, call order,
// buffer sizes, moving responder state between objects, and the flat C interface.
Bytes Data(const QelPPP& p) {
    return Bytes(p.GetPPPData(), p.GetPPPData() + p.PPPDataLength());
}
Bytes State(const QelPPP& p) {
    return Bytes(p.GetState(), p.GetState() + p.StateLength());
}
uint32_t Len(const Bytes& b) {
    return static_cast<uint32_t>(b.size());
}

// Encrypts a fixed 32-byte text into a 64-byte buffer; len goes in as the capacity and comes back
// as the length written. The tests compare these outputs to show that two modules hold the same
// key.
Bytes EncryptWith(CryptoModule& m) {
    const Bytes plain = AsBytes("the same 32 bytes on both sides.");
    Bytes out(64);
    uint32_t len = 64;
    EXPECT_TRUE(m.EncryptData(plain.data(), Len(plain), out.data(), len));
    out.resize(len);
    return out;
}

// Lets std::unique_ptr release a BIGNUM through BN_free.
struct BnDel {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
// Reads the bytes as a big-endian number; an empty vector gives zero.
Bn ToBn(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Writes the number big-endian with no leading zero bytes, so zero gives an empty vector.
Bytes FromBn(const BIGNUM* n) {
    Bytes b(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return b;
}

// The published prime of each size, from libcrypto's own copy.
Bn PublishedPrime(uint32_t size) {
    // Any size other than 1024 and 2048 falls through to the 3072-bit prime, the same fallback
    // AnyOtherSizeUsesThe3072BitGroup expects from QelPPP.
    return Bn(size == 1024   ? BN_get_rfc2409_prime_1024(nullptr)
              : size == 2048 ? BN_get_rfc3526_prime_2048(nullptr)
                             : BN_get_rfc3526_prime_3072(nullptr));
}
// Computes base^exponent mod p for the prime of this size, with the context freed before
// returning.
Bytes PowMod(const Bytes& base, const Bytes& exponent, uint32_t size) {
    Bn p = PublishedPrime(size), b = ToBn(base), e = ToBn(exponent), r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r.get(), b.get(), e.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    return FromBn(r.get());
}

class PingPongBySize : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Modulus, PingPongBySize, ::testing::Values(1024u, 2048u, 3072u));

TEST_P(PingPongBySize, BothSidesEndWithTheInitiatorsKey) {
    const uint32_t size = GetParam();
    CryptoModule initiatorKey(false), responderKey(false);
    QelPPP initiator(size), responder(size);

    ASSERT_TRUE(initiator.InitialPing(initiatorKey)) << initiator.GetLastError();
    const Bytes ping = Data(initiator);
    // A number of the group fits in size / 8 bytes; for 2048 bits that is 256.
    EXPECT_LE(ping.size(), size / 8);
    ASSERT_TRUE(responder.Pong(ping.data(), Len(ping))) << responder.GetLastError();
    const Bytes pong = Data(responder);
    ASSERT_TRUE(initiator.FinalPing(pong.data(), Len(pong))) << initiator.GetLastError();
    const Bytes finalPing = Data(initiator);
    // The last step also loads the recovered key into responderKey.
    ASSERT_TRUE(responder.ProcessFinalPing(finalPing.data(), Len(finalPing), responderKey));

    // The responder's data is now the key itself: 32 bytes, first byte 32..125.
    const Bytes key = Data(responder);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_GE(key[0], 32);
    EXPECT_LE(key[0], 125);
    CryptoModule direct(false);
    // A module keyed directly from the 32 bytes must encrypt like both exchange modules.
    ASSERT_TRUE(direct.SetCipherKey(key.data(), 32));
    EXPECT_EQ(EncryptWith(initiatorKey), EncryptWith(responderKey));
    EXPECT_EQ(EncryptWith(initiatorKey), EncryptWith(direct));

    // The wire is exponentiation modulo the published prime: each side's
    // state undoes its own exponent.
    EXPECT_EQ(PowMod(ping, State(initiator), size), key);
    EXPECT_EQ(PowMod(finalPing, State(responder), size), key);
    EXPECT_EQ(PowMod(pong, State(initiator), size), finalPing);
}

TEST_P(PingPongBySize, TheGroupIsThePublishedPrime) {
    // Only 1 < x < p - 1 is accepted, so the bounds show which p is used.
    const uint32_t size = GetParam();
    Bn p = PublishedPrime(size), t(BN_new());
    QelPPP side(size);
    // t becomes p − 2, the largest accepted value, and one more gives p − 1, the smallest refused
    // one.
    BN_copy(t.get(), p.get());
    BN_sub_word(t.get(), 2);
    const Bytes pMinus2 = FromBn(t.get());
    BN_add_word(t.get(), 1);
    const Bytes pMinus1 = FromBn(t.get());
    EXPECT_TRUE(side.EncryptKey(pMinus2.data(), Len(pMinus2)));
    EXPECT_FALSE(side.EncryptKey(pMinus1.data(), Len(pMinus1)));
    EXPECT_EQ(side.GetLastError(), err::kInvalidInput);
    const Bytes pBytes = FromBn(p.get());
    EXPECT_FALSE(side.EncryptKey(pBytes.data(), Len(pBytes)));
}

TEST(PingPong, AnyOtherSizeUsesThe3072BitGroup) {
    Bn p = PublishedPrime(3072);
    // The loop starts with p holding p − 2.
    BN_sub_word(p.get(), 2);
    const Bytes pMinus2 = FromBn(p.get());
    for (uint32_t size : {0u, 1536u, 4096u}) {
        QelPPP side(size);
        EXPECT_TRUE(side.EncryptKey(pMinus2.data(), Len(pMinus2))) << size;
        // Adds 1 to build p − 1, then subtracts it again so the next size starts from p − 2.
        BN_add_word(p.get(), 1);
        const Bytes pMinus1 = FromBn(p.get());
        BN_sub_word(p.get(), 1);
        EXPECT_FALSE(side.EncryptKey(pMinus1.data(), Len(pMinus1))) << size;
    }
}

TEST(PingPong, SidesOfDifferentSizesDoNotAgree) {
    CryptoModule initiatorKey(false);
    QelPPP initiator(1024), responder(2048);
    ASSERT_TRUE(initiator.InitialPing(initiatorKey));
    const Bytes ping = Data(initiator);
    ASSERT_TRUE(responder.Pong(ping.data(), Len(ping)));
    const Bytes pong = Data(responder);
    // A 2048-bit pong is no number of the 1024-bit group.
    ASSERT_GT(pong.size(), 128u);
    EXPECT_FALSE(initiator.FinalPing(pong.data(), Len(pong)));
    EXPECT_EQ(initiator.GetLastError(), err::kInvalidInput);
}

TEST(PingPong, ResponderStateMovesToAnotherObject) {
    CryptoModule initiatorKey(false), responderKey(false);
    QelPPP initiator(2048);
    ASSERT_TRUE(initiator.InitialPing(initiatorKey));
    const Bytes ping = Data(initiator);

    Bytes state, pong;
    {
        QelPPP first(2048);
        ASSERT_TRUE(first.Pong(ping.data(), Len(ping)));
        // The first call passes no buffer and only reports the needed length in len; the second
        // call copies the state.
        uint32_t len = 0;
        ASSERT_TRUE(first.GetState(nullptr, len));
        state.resize(len);
        ASSERT_TRUE(first.GetState(state.data(), len));
        pong = Data(first);
    }
    ASSERT_TRUE(initiator.FinalPing(pong.data(), Len(pong)));
    const Bytes finalPing = Data(initiator);

    QelPPP later(2048);
    ASSERT_TRUE(later.SetState(state.data(), Len(state)));
    ASSERT_TRUE(later.ProcessFinalPing(finalPing.data(), Len(finalPing), responderKey)) << later.GetLastError();
    EXPECT_EQ(EncryptWith(initiatorKey), EncryptWith(responderKey));
}

TEST(PingPong, FlatInterfaceRunsAnExchangeAndMovesTheState) {
    void *initiatorKey = nullptr, *responderKey = nullptr;
    // Each flat call returns 0 on success and hands out an opaque handle that the caller frees
    // with the matching _Delete function at the end.
    ASSERT_EQ(_InitializeCryptoContext(nullptr, 0, 0, &initiatorKey), 0u);
    ASSERT_EQ(_InitializeCryptoContext(nullptr, 0, 0, &responderKey), 0u);
    void *initiator = nullptr, *responder = nullptr;
    ASSERT_EQ(_InitialPing(3072, initiatorKey, &initiator), 0u);
    const Bytes ping(_GetPPPData(initiator), _GetPPPData(initiator) + _PPPDataLength(initiator));
    ASSERT_EQ(_Pong(3072, ping.data(), Len(ping), &responder), 0u);

    uint32_t len = _PPPDataLength(responder);
    Bytes pong(len);
    EXPECT_EQ(_CopyPPPData(responder, pong.data(), &len), 0u);
    // A buffer one byte too short must be refused with kBufferTooSmall before the copy is made at
    // full length.
    Bytes state(_StateLength(responder));
    len = Len(state) - 1;
    EXPECT_EQ(_CopyState(responder, state.data(), &len), err::kBufferTooSmall);
    len = Len(state);
    EXPECT_EQ(_CopyState(responder, state.data(), &len), 0u);
    EXPECT_EQ(Bytes(_GetState(responder), _GetState(responder) + _StateLength(responder)), state);
    // The copied state outlives the deleted responder handle.
    _DeletePPPContext(responder);

    ASSERT_EQ(_FinalPing(initiator, pong.data(), Len(pong)), 0u);
    const Bytes finalPing(_GetPPPData(initiator), _GetPPPData(initiator) + _PPPDataLength(initiator));

    // A stateless responder: a new handle takes the stored state.
    void* later = nullptr;
    // Pong here only yields a handle; the key comparison below shows that the stored state set
    // next decides ProcessFinalPing.
    ASSERT_EQ(_Pong(3072, ping.data(), Len(ping), &later), 0u);
    ASSERT_EQ(_SetState(later, state.data(), Len(state)), 0u);
    EXPECT_EQ(_ProcessFinalPing(responderKey, later, finalPing.data(), Len(finalPing)), 0u);
    // The flat crypto handles are CryptoModule objects, so the same encryption check applies.
    EXPECT_EQ(EncryptWith(*static_cast<CryptoModule*>(initiatorKey)),
              EncryptWith(*static_cast<CryptoModule*>(responderKey)));

    // A failed start hands out no handle.
    void* none = nullptr;
    const Bytes tooLong(1025, 0x11);
    EXPECT_EQ(_Pong(3072, tooLong.data(), Len(tooLong), &none), err::kInvalidInput);
    EXPECT_EQ(none, nullptr);

    _DeletePPPContext(later);
    _DeletePPPContext(initiator);
    _DeleteCryptoContext(initiatorKey);
    _DeleteCryptoContext(responderKey);
}

TEST(PingPong, PeerInputIsCheckedBeforeUse) {
    Bn p = PublishedPrime(1024), t(BN_new());
    BN_copy(t.get(), p.get());
    BN_sub_word(t.get(), 1);
    const Bytes pMinus1 = FromBn(t.get()), pBytes = FromBn(p.get());
    // An empty vector and a single zero byte both read as 0; 1025 bytes are longer than a number
    // of any group.
    const Bytes tooLong(1025, 0x01), zero{}, one{1}, zeroByte{0};
    const struct {
        const char* what;
        Bytes in;
    } cases[] = {
        {"1025 bytes", tooLong}, {"empty (0)", zero}, {"0 as one byte", zeroByte}, {"1", one},
        {"p - 1", pMinus1},      {"p", pBytes},
    };
    // Each bad value is given to every step that takes peer data: Pong, FinalPing and
    // ProcessFinalPing.
    for (const auto& c : cases) {
        CryptoModule key(false), untouched(false);
        QelPPP responder(1024), initiator(1024);
        EXPECT_FALSE(responder.Pong(c.in.data(), Len(c.in))) << c.what;
        EXPECT_EQ(responder.GetLastError(), err::kInvalidInput) << c.what;
        // A valid ping is sent first so the initiator has its exponent, and FinalPing fails on the
        // value alone, not on call order.
        ASSERT_TRUE(initiator.InitialPing(key));
        EXPECT_FALSE(initiator.FinalPing(c.in.data(), Len(c.in))) << c.what;
        EXPECT_EQ(initiator.GetLastError(), err::kInvalidInput) << c.what;
        const Bytes ping = Data(initiator);
        ASSERT_TRUE(responder.Pong(ping.data(), Len(ping)));
        EXPECT_FALSE(responder.ProcessFinalPing(c.in.data(), Len(c.in), untouched)) << c.what;
        EXPECT_EQ(responder.GetLastError(), err::kInvalidInput) << c.what;
        // A refused final ping must leave the key module without a key.
        EXPECT_FALSE(untouched.HasKey()) << c.what;
    }
}

TEST(PingPong, AFinalPingThatCarriesNo32ByteKeyIsRefused) {
    // Sending the pong of 5 back as the final ping makes the responder's
    // exponents cancel: the "key" would be the single byte 5.
    QelPPP responder(1024);
    const Bytes five{5};
    ASSERT_TRUE(responder.Pong(five.data(), 1));
    const Bytes reflected = Data(responder);
    CryptoModule key(false);
    EXPECT_FALSE(responder.ProcessFinalPing(reflected.data(), Len(reflected), key));
    EXPECT_EQ(responder.GetLastError(), err::kInvalidInput);
    // The refusal happens before anything is loaded into the module.
    EXPECT_FALSE(key.HasKey());
}

TEST(PingPong, StepsOutOfOrderAndSmallBuffersFail) {
    QelPPP side(2048);
    const Bytes x{0x42, 0x42};
    EXPECT_FALSE(side.FinalPing(x.data(), Len(x))) << "no exponent yet";
    EXPECT_EQ(side.GetLastError(), err::kKeyNotSet);

    // Two bytes holding 0x4242 lie inside 1 < x < p − 1, so Pong accepts them.
    ASSERT_TRUE(side.Pong(x.data(), Len(x)));
    // len one under PPPDataLength must fail; the exact length then succeeds and matches the
    // internal data.
    uint32_t len = side.PPPDataLength() - 1;
    Bytes out(side.PPPDataLength());
    EXPECT_FALSE(side.GetPPPData(out.data(), len));
    EXPECT_EQ(side.GetLastError(), err::kBufferTooSmall);
    len = side.PPPDataLength();
    EXPECT_TRUE(side.GetPPPData(out.data(), len));
    EXPECT_EQ(out, Data(side));

    const Bytes big(1025, 1);
    EXPECT_FALSE(side.SetState(big.data(), Len(big)));
    EXPECT_EQ(side.GetLastError(), err::kInvalidInput);
    // Refused input leaves the module's own status intact.
    EXPECT_TRUE(side.CheckModuleStatus());
}

TEST(PingPong, OneExchangeCannotBeReplayedIntoAnother) {
    // A responder that answers a new initiator with the ping of an earlier
    // exchange must not get the earlier key back as the final ping, also when
    // the exponents were prepared ahead.
    for (bool prepared : {false, true}) {
        if (prepared) {
            // A static call; on the second pass the exchanges take their exponents from the
            // prepared supply.
            ASSERT_TRUE(QelPPP::PrecalculateExponents());
        }
        CryptoModule aKey(false), bKey(false), cKey(false);
        QelPPP a(1024), b(1024);
        ASSERT_TRUE(a.InitialPing(aKey));
        const Bytes ping = Data(a);
        ASSERT_TRUE(b.Pong(ping.data(), Len(ping)));
        const Bytes pong = Data(b);
        ASSERT_TRUE(a.FinalPing(pong.data(), Len(pong)));
        const Bytes finalPing = Data(a);
        ASSERT_TRUE(b.ProcessFinalPing(finalPing.data(), Len(finalPing), bKey));
        const Bytes key = Data(b);
        EXPECT_EQ(EncryptWith(aKey), EncryptWith(bKey)) << "prepared " << prepared;

        QelPPP c(1024);
        ASSERT_TRUE(c.InitialPing(cKey));
        // c strips its own exponent from a's old ping, which gives k^(a·c⁻¹); that equals a's key
        // only if c reused a's exponent, which the state comparison also rules out.
        ASSERT_TRUE(c.FinalPing(ping.data(), Len(ping)));
        EXPECT_NE(Data(c), key) << "prepared " << prepared;
        EXPECT_NE(State(c), State(a)) << "prepared " << prepared;
    }
}

} // namespace
