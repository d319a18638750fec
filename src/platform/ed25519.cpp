#include "platform/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace od::platform {

namespace {

struct Mpi {
    gcry_mpi_t value = nullptr;
    Mpi() = default;
    explicit Mpi(gcry_mpi_t v) : value(v) {}
    Mpi(Mpi&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    ~Mpi() { gcry_mpi_release(value); }
};

Mpi fresh() { return Mpi(gcry_mpi_new(0)); }

Mpi from_hex(const char* hex) {
    Mpi n;
    if (gcry_mpi_scan(&n.value, GCRYMPI_FMT_HEX, hex, 0, nullptr) != 0) n.value = nullptr;
    return n;
}

// A little-endian number, as Ed25519 writes them.
Mpi little_endian(std::span<const std::uint8_t> bytes) {
    std::uint8_t big[64];
    std::reverse_copy(bytes.begin(), bytes.end(), big);
    Mpi n;
    if (gcry_mpi_scan(&n.value, GCRYMPI_FMT_USG, big, bytes.size(), nullptr) != 0) n.value = nullptr;
    return n;
}

// The curve -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19, in plain modular arithmetic on
// libgcrypt's numbers. libgcrypt's own curve calls assume well-formed points and stop the
// program on some that anyone can write (the neutral point as a key), so they are not used.
struct Field {
    Mpi p = from_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    Mpi d = from_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    Mpi sqrt_minus_one = from_hex("2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
    Mpi order = from_hex("1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
    Mpi two_d = fresh();

    Field() {
        if (valid()) gcry_mpi_addm(two_d.value, d.value, d.value, p.value);
    }
    bool valid() const { return p.value && d.value && sqrt_minus_one.value && order.value && two_d.value; }
};

// Extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
    Mpi x = fresh(), y = fresh(), z = fresh(), t = fresh();

    void set(const Point& other) {
        gcry_mpi_set(x.value, other.x.value);
        gcry_mpi_set(y.value, other.y.value);
        gcry_mpi_set(z.value, other.z.value);
        gcry_mpi_set(t.value, other.t.value);
    }
    void set_neutral() {
        gcry_mpi_set_ui(x.value, 0);
        gcry_mpi_set_ui(y.value, 1);
        gcry_mpi_set_ui(z.value, 1);
        gcry_mpi_set_ui(t.value, 0);
    }
};

// out = a + b, by the complete formulas for this curve (a doubling too); out may be a or b.
void add(Point& out, const Point& a, const Point& b, const Field& f) {
    const gcry_mpi_t p = f.p.value;
    Mpi t1 = fresh(), t2 = fresh(), pa = fresh(), pb = fresh(), pc = fresh(), pd = fresh();
    gcry_mpi_subm(t1.value, a.y.value, a.x.value, p);
    gcry_mpi_subm(t2.value, b.y.value, b.x.value, p);
    gcry_mpi_mulm(pa.value, t1.value, t2.value, p);
    gcry_mpi_addm(t1.value, a.y.value, a.x.value, p);
    gcry_mpi_addm(t2.value, b.y.value, b.x.value, p);
    gcry_mpi_mulm(pb.value, t1.value, t2.value, p);
    gcry_mpi_mulm(t1.value, a.t.value, b.t.value, p);
    gcry_mpi_mulm(pc.value, t1.value, f.two_d.value, p);
    gcry_mpi_mulm(t1.value, a.z.value, b.z.value, p);
    gcry_mpi_addm(pd.value, t1.value, t1.value, p);
    Mpi e = fresh(), ff = fresh(), g = fresh(), h = fresh();
    gcry_mpi_subm(e.value, pb.value, pa.value, p);
    gcry_mpi_subm(ff.value, pd.value, pc.value, p);
    gcry_mpi_addm(g.value, pd.value, pc.value, p);
    gcry_mpi_addm(h.value, pb.value, pa.value, p);
    gcry_mpi_mulm(out.x.value, e.value, ff.value, p);
    gcry_mpi_mulm(out.y.value, g.value, h.value, p);
    gcry_mpi_mulm(out.t.value, e.value, h.value, p);
    gcry_mpi_mulm(out.z.value, ff.value, g.value, p);
}

// out = [n]point, by doubling and adding: everything here is public, so the time may vary.
void multiply(Point& out, gcry_mpi_t n, const Point& point, const Field& f) {
    Point result;
    result.set_neutral();
    for (unsigned int bit = gcry_mpi_get_nbits(n); bit-- > 0;) {
        add(result, result, result, f);
        if (gcry_mpi_test_bit(n, bit)) add(result, result, point, f);
    }
    out.set(result);
}

void negate(Point& point, const Field& f) {
    gcry_mpi_subm(point.x.value, f.p.value, point.x.value, f.p.value);
    gcry_mpi_subm(point.t.value, f.p.value, point.t.value, f.p.value);
}

// The 32-byte encoding of a point: y little-endian, the low bit of x in the top bit.
std::array<std::uint8_t, 32> encode(const Point& point, const Field& f) {
    std::array<std::uint8_t, 32> out{};
    Mpi inverse = fresh(), x = fresh(), y = fresh();
    if (!gcry_mpi_invm(inverse.value, point.z.value, f.p.value)) return out;  // Z is never 0 on this curve
    gcry_mpi_mulm(x.value, point.x.value, inverse.value, f.p.value);
    gcry_mpi_mulm(y.value, point.y.value, inverse.value, f.p.value);
    std::uint8_t big[32];
    std::size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, big, sizeof big, &written, y.value) != 0) return out;
    for (std::size_t i = 0; i < written; ++i) out[i] = big[written - 1 - i];
    if (gcry_mpi_test_bit(x.value, 0)) out[31] |= 0x80;
    return out;
}

// The point an encoding names, when it names one and is its one canonical encoding.
bool decode(std::span<const std::uint8_t, 32> bytes, const Field& f, Point& out) {
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
    y_bytes[31] &= 0x7F;
    const bool x_odd = (bytes[31] & 0x80) != 0;
    const gcry_mpi_t p = f.p.value;
    Mpi y = little_endian(y_bytes);
    if (!y.value || gcry_mpi_cmp(y.value, p) >= 0) return false;

    // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1; the candidate root is u v^3 (u v^7)^((p-5)/8).
    Mpi yy = fresh(), u = fresh(), v = fresh(), one(gcry_mpi_set_ui(nullptr, 1));
    gcry_mpi_mulm(yy.value, y.value, y.value, p);
    gcry_mpi_subm(u.value, yy.value, one.value, p);
    gcry_mpi_mulm(v.value, yy.value, f.d.value, p);
    gcry_mpi_addm(v.value, v.value, one.value, p);
    Mpi v3 = fresh(), v7 = fresh(), base = fresh(), exponent = fresh(), x = fresh();
    gcry_mpi_mulm(v3.value, v.value, v.value, p);
    gcry_mpi_mulm(v3.value, v3.value, v.value, p);
    gcry_mpi_mulm(v7.value, v3.value, v3.value, p);
    gcry_mpi_mulm(v7.value, v7.value, v.value, p);
    gcry_mpi_mulm(base.value, u.value, v7.value, p);
    gcry_mpi_sub_ui(exponent.value, p, 5);
    gcry_mpi_rshift(exponent.value, exponent.value, 3);
    gcry_mpi_powm(x.value, base.value, exponent.value, p);
    gcry_mpi_mulm(x.value, x.value, u.value, p);
    gcry_mpi_mulm(x.value, x.value, v3.value, p);

    Mpi check = fresh(), minus_u = fresh();
    gcry_mpi_mulm(check.value, x.value, x.value, p);
    gcry_mpi_mulm(check.value, check.value, v.value, p);
    gcry_mpi_subm(minus_u.value, p, u.value, p);
    if (gcry_mpi_cmp(check.value, u.value) != 0) {
        if (gcry_mpi_cmp(check.value, minus_u.value) != 0) return false;  // not on the curve
        gcry_mpi_mulm(x.value, x.value, f.sqrt_minus_one.value, p);
    }
    if (gcry_mpi_cmp_ui(x.value, 0) == 0 && x_odd) return false;  // -0 is not a canonical x
    if ((gcry_mpi_test_bit(x.value, 0) != 0) != x_odd) gcry_mpi_subm(x.value, p, x.value, p);

    gcry_mpi_set(out.x.value, x.value);
    gcry_mpi_set(out.y.value, y.value);
    gcry_mpi_set_ui(out.z.value, 1);
    gcry_mpi_mulm(out.t.value, x.value, y.value, p);
    return true;
}

// Whether eight times the point is the neutral point (0, 1).
bool small_order(const Point& point, const Field& f) {
    Point times;
    times.set(point);
    for (int i = 0; i < 3; ++i) add(times, times, times, f);
    return gcry_mpi_cmp_ui(times.x.value, 0) == 0 && gcry_mpi_cmp(times.y.value, times.z.value) == 0;
}

}  // namespace

void start_libgcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // only public keys are handled here
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

struct Ed25519Check::State {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 64> signature{};
    gcry_md_hd_t hash = nullptr;
    ~State() { gcry_md_close(hash); }
};

Ed25519Check::Ed25519Check(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t, 64> signature)
    : state_(std::make_unique<State>()) {
    start_libgcrypt();
    state_->key = public_key;
    std::copy(signature.begin(), signature.end(), state_->signature.begin());
    // h = SHA-512(R || A || message); without a hash the check can only fail.
    if (gcry_md_open(&state_->hash, GCRY_MD_SHA512, 0) != 0) {
        state_->hash = nullptr;
        return;
    }
    gcry_md_write(state_->hash, state_->signature.data(), 32);
    gcry_md_write(state_->hash, state_->key.data(), 32);
}

Ed25519Check::~Ed25519Check() = default;

void Ed25519Check::update(std::span<const char> piece) {
    if (state_->hash && !piece.empty()) gcry_md_write(state_->hash, piece.data(), piece.size());
}

bool Ed25519Check::finish() {
    if (!state_->hash) return false;
    const std::span<const std::uint8_t, 64> sig(state_->signature);
    std::array<std::uint8_t, 64> digest{};
    std::memcpy(digest.data(), gcry_md_read(state_->hash, GCRY_MD_SHA512), digest.size());
    gcry_md_close(state_->hash);
    state_->hash = nullptr;

    const Field f;
    if (!f.valid()) return false;
    Mpi s = little_endian(sig.subspan<32, 32>());
    if (!s.value || gcry_mpi_cmp(s.value, f.order.value) >= 0) return false;
    Point key;
    if (!decode(std::span<const std::uint8_t, 32>(state_->key), f, key) || small_order(key, f)) return false;
    static constexpr std::array<std::uint8_t, 32> base_encoding{
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    Point base;
    if (!decode(std::span<const std::uint8_t, 32>(base_encoding), f, base)) return false;
    Mpi h = little_endian(digest);
    if (!h.value) return false;
    gcry_mpi_mod(h.value, h.value, f.order.value);

    // [s]B - [h]A must be R itself, encoded the same way, and not of small order.
    Point sb, ha;
    multiply(sb, s.value, base, f);
    negate(key, f);
    multiply(ha, h.value, key, f);
    add(sb, sb, ha, f);
    const auto encoded = encode(sb, f);
    return std::equal(encoded.begin(), encoded.end(), sig.begin()) && !small_order(sb, f);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const char> message) {
    Ed25519Check check(public_key, signature);
    check.update(message);
    return check.finish();
}

}  // namespace od::platform
