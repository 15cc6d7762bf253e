/*
 * Checks the SHA-1 and SHA-256 routines, their HMAC forms, the hex-text wrappers, random tokens
 * and file hashing against published vectors and against digests printed by Python's hashlib.
 * sha256_cpu switches SHA-256 between the CPU's instructions (1) and the portable code (0); it is
 * shared by all tests, so each test that sets it to 0 sets it back to 1 before returning. The
 * Python checks build a script from python_pattern and a loop, run it with python_out and split
 * the output with words into two hex digests per input. Those are compared in order with digests
 * of pattern data, which assumes pat in the script yields the same bytes as pattern.
 */
#include "base/sha.h"
#include "digest_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Two lowercase digits per byte, the form hexdigest prints; b holds the two digits and the
// terminator snprintf writes.
std::string hex(const uint8_t *d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", d[i]), s += b;
    return s;
}

std::string sha1_hex(const void *p, size_t n) {
    uint8_t d[20];
    sha1(d, p, n);
    return hex(d, 20);
}

std::string sha256_hex(const void *p, size_t n) {
    uint8_t d[32];
    sha256(d, p, n);
    return hex(d, 32);
}

// A million bytes runs the compression over many blocks; the 56-byte text plus the 0x80 marker and
// the 8-byte length comes to 65 bytes, so its padding spills into a second 64-byte block.
const std::string million_a(1000000, 'a');
const char *const two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 448 bits

TEST(Sha, PublishedVectors) {
    struct Case {
        std::string msg;
        const char *sha1, *sha256;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Every vector is checked with the portable code and with the CPU path; the final call
    // restores the CPU path for the tests that follow.
    for (int cpu : {0, 1}) {
        sha256_cpu(cpu);
        for (auto &c : cases) {
            EXPECT_EQ(sha1_hex(c.msg.data(), c.msg.size()), c.sha1) << c.msg.size();
            EXPECT_EQ(sha256_hex(c.msg.data(), c.msg.size()), c.sha256) << c.msg.size() << " cpu " << cpu;
        }
    }
    sha256_cpu(1);
}

// The kernel's list of the CPU's features: one of its words on the line the architecture names.
[[maybe_unused]] bool cpu_lists(const char *line_key, const char *feature) {
    FILE *f = fopen("/proc/cpuinfo", "r");
    char line[4096];
    bool found = false;
    // Returns false when the file cannot be opened, and stops at the first matching line whose
    // words after the colon include the feature.
    while (f && !found && fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        // The key is matched as a prefix of the line, so it must start the line; a line without a
        // colon is passed over.
        if (strncmp(line, line_key, strlen(line_key)) != 0 || !colon) continue;
        char *save = nullptr;
        for (char *w = strtok_r(colon + 1, " \t\n", &save); w && !found; w = strtok_r(nullptr, " \t\n", &save))
            found = strcmp(w, feature) == 0;
    }
    if (f) fclose(f);
    return found;
}

// A wrong bit in the CPU check would silently leave the fast path unused (the digests stay right).
TEST(Sha, TheCpuInstructionsAreUsedWhereTheKernelListsThem) {
#if defined(__x86_64__) || defined(__i386__)
    const bool listed = cpu_lists("flags", "sha_ni");
#elif defined(__aarch64__)
    const bool listed = cpu_lists("Features", "sha2");
#else
    const bool listed = false;
#endif
    // Skipping rather than failing fits a CPU without the instructions, where only the portable
    // path can run.
    if (!listed) GTEST_SKIP() << "the CPU lists no SHA-256 instructions";
    // The test expects sha256_cpu(1) to report 1 once the CPU path is taken into use.
    EXPECT_EQ(sha256_cpu(1), 1);
}

TEST(Sha, MatchesHashlibAcrossBlockBoundariesAndPieces) {
    // Every length modulo the block size, on both sides of the padding's second block.
    std::vector<size_t> lengths;
    // Lengths 0 to 130 cover every remainder modulo 64 twice, including 55 and 56 where one block
    // stops sufficing (55 + 1 + 8 = 64, 56 + 1 + 8 = 65); the large sizes run many full blocks.
    for (size_t n = 0; n <= 130; n++) lengths.push_back(n);
    for (size_t n : {1000, 70000, 1 << 20}) lengths.push_back(n);
    std::string code = python_pattern;
    code += "import hashlib\nfor n in [";
    for (size_t n : lengths) code += std::to_string(n) + ",";
    code += "]: print(hashlib.sha1(pat(n)).hexdigest(), hashlib.sha256(pat(n)).hexdigest())";
    auto want = words(python_out(code));
    // Two digests per length, SHA-1 then SHA-256, so entries 2*i and 2*i+1 belong to lengths[i].
    ASSERT_EQ(want.size(), 2 * std::size(lengths));
    // The CPU's instructions where it has them, and the portable code everywhere.
    for (int cpu : {1, 0})
        for (size_t i = 0; i < std::size(lengths); i++) {
            sha256_cpu(cpu);
            auto data = pattern(lengths[i]);
            EXPECT_EQ(sha1_hex(data.data(), data.size()), want[2 * i]) << lengths[i];
            EXPECT_EQ(sha256_hex(data.data(), data.size()), want[2 * i + 1]) << lengths[i] << " cpu " << cpu;

            // Fed in uneven pieces: the buffered partial block must carry over.
            size_t cut1 = data.size() / 3, cut2 = std::min(data.size(), data.size() * 2 / 3 + 1);
            const void *bufs[] = {data.data(), data.data() + cut1, data.data() + cut2};
            const size_t lens[] = {cut1, cut2 - cut1, data.size() - cut2};
            uint8_t d[32];
            // The three pieces are digested as one message; only the first 20 bytes of d hold the
            // SHA-1 result.
            sha1_batch(3, bufs, lens, d);
            EXPECT_EQ(hex(d, 20), want[2 * i]) << lengths[i];
            sha256_ctx_t ctx;
            sha256_init(&ctx);
            for (int k = 0; k < 3; k++) sha256_update(&ctx, bufs[k], lens[k]);
            sha256_final(&ctx, d);
            EXPECT_EQ(hex(d, 32), want[2 * i + 1]) << lengths[i] << " cpu " << cpu;
        }
    sha256_cpu(1);
}

TEST(Sha, Sha256OfBitStrings) {
    uint8_t d[32];
    uint8_t five_bits[] = {0x68 | 0x07};  // the low three bits lie outside the message
    // The length is in bits and the bits are taken from the top of the byte, so only its high five
    // bits count.
    sha256_bits(d, five_bits, 5);
    EXPECT_EQ(hex(d, 32), "d6d3e02a31a84a8caa9718ed6c2057be09db45e7823eb5079ce7a573a3760f95");
    // 1001 bits spanning two blocks, value from an independent bit-level implementation.
    auto data = pattern(126);
    // 1001 bits are 125 whole bytes and one bit of the 126th, so pattern(126) supplies every bit
    // read.
    sha256_bits(d, data.data(), 1001);
    EXPECT_EQ(hex(d, 32), "883c1a34ff1155be9021ae5727d96ec3adcaac6c01968a5c43e7a9858d80f1ea");
    // Whole bytes given as a bit count must match the byte-length digest.
    sha256_bits(d, "abc", 24);
    EXPECT_EQ(hex(d, 32), sha256_hex("abc", 3));

    memset(d, 0xEE, sizeof d);
    // A null input with a nonzero bit length writes nothing, so d keeps its 0xEE fill.
    sha256_bits(d, nullptr, 8);
    EXPECT_EQ(hex(d, 32), std::string(64, 'e'));
    sha256(d, nullptr, 0);  // e.g. an empty std::vector's data()
    EXPECT_EQ(hex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha, HexTextForms) {
    char out[65];
    sha1_str(out, "", 0);  // length taken from the text
    EXPECT_STREQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // A count below the text's size hashes only that prefix, here "abc".
    sha1_str(out, "abcdef", 3);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    strcpy(out, "untouched");
    // With a null text neither function writes to out.
    sha1_str(out, nullptr, 5);
    sha256_str(out, nullptr, 5);
    EXPECT_STREQ(out, "untouched");
    // -1, like 0, takes the length from the text.
    sha256_str(out, "abc", -1);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The returned pointer is into storage that later calls overwrite, so a caller must copy the
    // text before hashing again; length 0 takes strlen here too.
    const char *h = sha256_hash("abc", 0);
    EXPECT_STREQ(h, out);
    EXPECT_EQ(sha256_hash("", 0), h);  // the same shared buffer, overwritten
    EXPECT_STREQ(h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A null text yields an empty string, not a null pointer.
    EXPECT_STREQ(sha256_hash(nullptr, 0), "");
}

TEST(Sha, HmacPublishedVectors) {
    // The keys are 20 and 131 bytes; 131 exceeds the 64-byte block, so that key is hashed before
    // use.
    const std::string key_0b(20, '\x0b'), key_aa(131, '\xaa');
    uint8_t d[32];
    // sha1_hmac takes the output last while sha256_hmac takes it first.
    sha1_hmac(key_0b.data(), key_0b.size(), "Hi There", 8, d);
    EXPECT_EQ(hex(d, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
    sha1_hmac("Jefe", 4, "what do ya want for nothing?", 28, d);
    EXPECT_EQ(hex(d, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    sha256_hmac(d, key_0b.data(), key_0b.size(), "Hi There", 8);
    EXPECT_EQ(hex(d, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    const char *big = "Test Using Larger Than Block-Size Key - Hash Key First";
    sha256_hmac(d, key_aa.data(), key_aa.size(), big, strlen(big));
    EXPECT_EQ(hex(d, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Sha, HmacMatchesPythonAroundTheBlockSizedKey) {
    // Lengths sit on both sides of the 64-byte block, where shorter keys are zero-padded and
    // longer ones hashed first; 0 tests an empty key.
    const size_t key_lengths[] = {0, 1, 63, 64, 65, 200};
    std::string code = python_pattern;
    code += "import hmac, hashlib\nfor n in [";
    for (size_t n : key_lengths) code += std::to_string(n) + ",";
    // Reversing the key keeps it from being a prefix of the message drawn from the same pattern.
    code += "]:\n k = pat(n)[::-1]\n m = pat(n + 30)\n"
            " print(hmac.new(k, m, hashlib.sha1).hexdigest(), hmac.new(k, m, hashlib.sha256).hexdigest())";
    auto want = words(python_out(code));
    ASSERT_EQ(want.size(), 2 * std::size(key_lengths));
    for (size_t i = 0; i < std::size(key_lengths); i++) {
        auto key = pattern(key_lengths[i]);
        std::reverse(key.begin(), key.end());
        auto msg = pattern(key_lengths[i] + 30);
        uint8_t d[32];
        sha1_hmac(key.data(), key.size(), msg.data(), msg.size(), d);
        EXPECT_EQ(hex(d, 20), want[2 * i]) << key.size();
        sha256_hmac(d, key.data(), key.size(), msg.data(), msg.size());
        EXPECT_EQ(hex(d, 32), want[2 * i + 1]) << key.size();

        sha256_ctx_t ctx;  // the split form over the same message in two pieces
        // The split form takes the key length in bits and needs the same key again at the final
        // step.
        sha256_hmac_init(&ctx, key.data(), key.size() * 8);
        sha256_update(&ctx, msg.data(), 7);
        sha256_update(&ctx, msg.data() + 7, msg.size() - 7);
        sha256_hmac_final(&ctx, key.data(), key.size() * 8, d);
        EXPECT_EQ(hex(d, 32), want[2 * i + 1]) << key.size();
    }
}

TEST(Sha, HmacKeyInBitsAndTextLengths) {
    // A 4-bit key is zero-padded like any key: it equals the byte key 0xF0.
    uint8_t a[32], b[32];
    uint8_t nibble[] = {0xFF};
    sha256_ctx_t ctx;
    sha256_hmac_init(&ctx, nibble, 4);
    sha256_update(&ctx, "msg", 3);
    sha256_hmac_final(&ctx, nibble, 4, a);
    sha256_hmac(b, "\xF0", 1, "msg", 3);
    EXPECT_EQ(hex(a, 32), hex(b, 32));

    char s[65];
    // -1 takes both lengths from the texts.
    sha256_hmac_str(s, "key", -1, "msg", -1);
    sha256_hmac(b, "key", 3, "msg", 3);
    EXPECT_EQ(s, hex(b, 32));
    sha256_hmac_str(s, "key", 3, "msg", 0);  // 0 is an empty message here
    sha256_hmac(b, "key", 3, "", 0);
    EXPECT_EQ(s, hex(b, 32));
}

TEST(Sha, RandomTokensAreHexAndDistinct) {
    char a[65], b[65];
    // Returns 0 on success and writes 64 lowercase hex digits and a terminator into the 65-byte
    // buffer.
    ASSERT_EQ(sha256_random(a), 0);
    ASSERT_EQ(sha256_random(b), 0);
    EXPECT_EQ(strlen(a), 64u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 64u);
    EXPECT_STRNE(a, b);
}

// Each test gets a fresh directory from mkdtemp, which rewrites the X characters of dir in place;
// TearDown removes the file first because rmdir needs an empty directory.
struct ShaFile : ::testing::Test {
    char dir[64] = "/tmp/sha_file_XXXXXX";
    std::string path;
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/data";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir);
    }
    // Writes the data in one call and fails the test on a short write.
    void write(const std::vector<uint8_t> &data) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
};

TEST_F(ShaFile, HashesWholeContentAcrossChunks) {
    // Sizes at and past multiples of 65536 bytes; the digest must cover the whole file whatever
    // read size sha256_file uses.
    for (size_t n : {size_t(0), size_t(65536), size_t(2 * 65536 + 100)}) {
        auto data = pattern(n);
        write(data);
        uint8_t d[32];
        ASSERT_EQ(sha256_file(d, path.c_str()), 0) << n;
        EXPECT_EQ(hex(d, 32), sha256_hex(data.data(), n)) << n;
        // hashlib reads the same file as a second, independent reference.
        EXPECT_EQ(hex(d, 32), words(python_out("import hashlib; print(hashlib.sha256(open(\"" + path +
                                               "\", \"rb\").read()).hexdigest())"))
                                  .at(0));
    }
}

TEST_F(ShaFile, FailuresLeaveZeros) {
    uint8_t d[32];
    const std::string zeros(64, '0');
    memset(d, 0xAB, sizeof d);
    // Each failure returns -1 and must zero d, which is first filled with 0xAB so the zeroing
    // shows.
    EXPECT_EQ(sha256_file(d, path.c_str()), -1);  // missing
    EXPECT_EQ(hex(d, 32), zeros);
    memset(d, 0xAB, sizeof d);
    EXPECT_EQ(sha256_file(d, dir), -1);  // a directory
    EXPECT_EQ(hex(d, 32), zeros);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(sha256_file(d, fifo.c_str()), -1);  // refused at once: opening it blocked the caller
    unlink(fifo.c_str());
    EXPECT_EQ(sha256_file(d, nullptr), -1);
}

}  // namespace
