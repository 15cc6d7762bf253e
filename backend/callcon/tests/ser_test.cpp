/*
 * Tests the ser binary encoding. This covers the smallest-type choice for integers, the exact
 * big-endian bytes of scalars, typed builders and their des_ readers in objects and arrays, the
 * growth of header fields, read cursors, enumeration, and bounds checks on truncated or hostile
 * buffers. Container builders take uint8_t** because an addition can move the buffer, so each test
 * rereads el and size() after adding. Every reader is given the buffer length and is expected to
 * return zero or null instead of reading outside it. The first byte's top three bits pick a
 * storage class, so SER_STORAGE_SIZES can give a scalar's total size from the type alone.
 */
#include "ser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns one built buffer and frees it with ser_free; size() reads the encoded length from the
// buffer's header.
struct Element {
    uint8_t *el;
    explicit Element(uint8_t *e) : el(e) {}
    ~Element() { ser_free(el); }
    int64_t size() const { return ser_size(el); }
    std::vector<uint8_t> bytes() const { return {el, el + size()}; }
};

// The signed ranges are symmetric: -127 fits INT8 but -128 needs INT16, and -2147483648 needs
// INT64. Above UINT32 the choice is INT64.
TEST(Ser, SmallestIntegerType) {
    struct Case {
        int64_t v;
        int type;
    } cases[] = {
        {0, SER_UINT8},
        {255, SER_UINT8},
        {256, SER_UINT16},
        {65535, SER_UINT16},
        {65536, SER_UINT32},
        {4294967295ll, SER_UINT32},
        {4294967296ll, SER_INT64},
        {-1, SER_INT8},
        {-127, SER_INT8},
        {-128, SER_INT16},
        {-32767, SER_INT16},
        {-32768, SER_INT32},
        {-2147483647ll, SER_INT32},
        {-2147483648ll, SER_INT64},
        {INT64_MIN, SER_INT64},
    };
    for (const auto &c : cases) {
        Element e(ser_int(c.v));
        EXPECT_EQ(ser_type(e.el), c.type) << c.v;
        // The type byte's top three bits index the sizes. For example 0x21 gives class 1 (two
        // bytes), 0x61 gives class 3 (five bytes), and 0x80 gives class 4 (nine bytes).
        EXPECT_EQ(e.size(), SER_STORAGE_SIZES[c.type >> 5]) << c.v;
    }
}

TEST(Ser, ScalarBytesAreBigEndian) {
    struct Case {
        uint8_t *el;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ser_null(), {0}},
        {ser_bool(0), {0}},
        {ser_bool(2), {1}},
        {ser_int8(-2), {0x21, 0xFE}},
        {ser_uint16(0x1234), {0x40, 0x12, 0x34}},
        {ser_int32(-2), {0x61, 0xFF, 0xFF, 0xFF, 0xFE}},
        {ser_flt(1.0f), {0x62, 0x3F, 0x80, 0, 0}},
        {ser_uint64(0x0102030405060708ull), {0x80, 1, 2, 3, 4, 5, 6, 7, 8}},
        {ser_dbl(-2.0), {0x82, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {ser_str("ab"), {0xA0, 3, 'a', 'b', 0}},
        {ser_str(nullptr), {0xA0, 0}},
        {ser_blob("\x01\x02", 2), {0xC0, 2, 1, 2}},
        {ser_object(), {0xE2, 0, 0}},
        {ser_array(), {0xE0, 0, 0}},
    };
    for (auto &c : cases) {
        Element e(c.el);
        EXPECT_EQ(e.bytes(), c.bytes) << int(c.bytes[0]);
    }
}

// Every typed adder and its reader, in an object and in an array.
TEST(Ser, RoundTripEveryTypeInContainers) {
    Element obj(ser_object()), arr(ser_array());
    const uint8_t blob[] = {0, 0xFF, 7};
    struct Case {
        std::function<int(uint8_t **, const char *)> put_member;
        std::function<int(uint8_t **)> put_element;
        std::function<bool(const uint8_t *, int64_t, const char *)> member_ok;
        std::function<bool(const uint8_t *, int64_t, int64_t)> element_ok;
    };
// Token pasting builds the four lambdas for one scalar type, each read compared with the value
// written.
#define SCALAR(name, value)                                                                                 \
    Case {                                                                                                  \
        [](uint8_t **o, const char *k) { return ser_object_##name(o, k, value); },                          \
            [](uint8_t **a) { return ser_array_##name(a, value); },                                         \
            [](const uint8_t *o, int64_t n, const char *k) { return des_object_##name(o, n, k) == value; }, \
            [](const uint8_t *a, int64_t n, int64_t i) { return des_array_##name(a, n, i) == value; }       \
    }
    std::vector<Case> cases = {
        SCALAR(int8, int8_t(-128)),
        SCALAR(int16, int16_t(-30000)),
        SCALAR(int32, int32_t(INT32_MIN)),
        SCALAR(int64, int64_t(INT64_MIN)),
        SCALAR(uint8, uint8_t(255)),
        SCALAR(uint16, uint16_t(65535)),
        SCALAR(uint32, uint32_t(UINT32_MAX)),
        SCALAR(uint64, uint64_t(UINT64_MAX)),
        SCALAR(flt, -1.5e-30f),
        SCALAR(dbl, 6.02214076e23),
        SCALAR(bool, 1),
        {[](uint8_t **o, const char *k) { return ser_object_str(o, k, "text"); },
         [](uint8_t **a) { return ser_array_str(a, "text"); },
         [](const uint8_t *o, int64_t n, const char *k) { return std::string(des_object_str(o, n, k)) == "text"; },
         [](const uint8_t *a, int64_t n, int64_t i) { return std::string(des_array_str(a, n, i)) == "text"; }},
        {[&](uint8_t **o, const char *k) { return ser_object_blob(o, k, blob, 3); },
         [&](uint8_t **a) { return ser_array_blob(a, blob, 3); },
         [&](const uint8_t *o, int64_t n, const char *k) {
             int64_t len;
             const uint8_t *p = des_object_blob(o, n, k, &len);
             return len == 3 && memcmp(p, blob, 3) == 0;
         },
         [&](const uint8_t *a, int64_t n, int64_t i) {
             int64_t len;
             const uint8_t *p = des_array_blob(a, n, i, &len);
             return len == 3 && memcmp(p, blob, 3) == 0;
         }},
    };
#undef SCALAR
    std::vector<std::string> names;
    // Members are named m0, m1 and so on, in the order of the cases; element i of the array holds
    // case i.
    for (size_t i = 0; i < cases.size(); i++) {
        names.push_back("m" + std::to_string(i));
        ASSERT_EQ(cases[i].put_member(&obj.el, names[i].c_str()), 0) << i;
        ASSERT_EQ(cases[i].put_element(&arr.el), 0) << i;
    }
    // The null goes in last, so its array index is cases.size().
    ASSERT_EQ(ser_object_null(&obj.el, "nil"), 0);
    ASSERT_EQ(ser_array_null(&arr.el), 0);
    EXPECT_EQ(ser_count(obj.el, obj.size()), int64_t(cases.size() + 1));
    EXPECT_EQ(ser_count(arr.el, arr.size()), int64_t(cases.size() + 1));
    // Backwards, so the cursors have to restart from the beginning.
    for (size_t i = cases.size(); i-- > 0;) {
        EXPECT_TRUE(cases[i].member_ok(obj.el, obj.size(), names[i].c_str())) << i;
        EXPECT_TRUE(cases[i].element_ok(arr.el, arr.size(), int64_t(i))) << i;
    }
    EXPECT_EQ(ser_type(des_object_object(obj.el, obj.size(), "nil")), SER_NULL);
    EXPECT_EQ(ser_type(des_array_object(arr.el, arr.size(), int64_t(cases.size()))), SER_NULL);

    // Containers nest as copies and read back through the outer one.
    Element outer(ser_array());
    // The outer array holds obj at index 0 and arr at index 1.
    ASSERT_EQ(ser_array_object(&outer.el, obj.el), 0);
    ASSERT_EQ(ser_array_array(&outer.el, arr.el), 0);
    Element top(ser_object());
    ASSERT_EQ(ser_object_array(&top.el, "list", outer.el), 0);
    // A null container and a null member name are both refused with SER_ERR_INVALID.
    ASSERT_EQ(ser_object_object(&top.el, "empty", nullptr), SER_ERR_INVALID);
    ASSERT_EQ(ser_object_object(&top.el, nullptr, obj.el), SER_ERR_INVALID);
    const uint8_t *list = des_object_object(top.el, top.size(), "list");
    const uint8_t *inner = des_array_object(list, ser_size(list), 1);
    // Index 7 is the uint64 case in the list above, read through two levels of nesting.
    EXPECT_EQ(des_array_uint64(inner, ser_size(inner), 7), UINT64_MAX);
}

TEST(Ser, WrongTypeReadsZero) {
    Element i(ser_int16(5));
    EXPECT_EQ(des_int16(i.el, i.size()), 5);
    // The type must match exactly; a uint16 read of an INT16 gives 0 even though both are two
    // bytes.
    EXPECT_EQ(des_uint16(i.el, i.size()), 0);
    EXPECT_EQ(des_int32(i.el, i.size()), 0);
    EXPECT_EQ(des_str(i.el, i.size()), nullptr);
    EXPECT_EQ(des_object(i.el, i.size()), nullptr);
    EXPECT_EQ(des_bool(i.el, i.size()), 0);
    Element empty(ser_str(""));
    int64_t len = -1;
    // An empty string reads back as "" with length 0, unlike a null string, which reads back as
    // nullptr.
    EXPECT_STREQ(des_strsz(empty.el, empty.size(), &len), "");
    EXPECT_EQ(len, 0);
    Element missing(ser_str(nullptr));
    EXPECT_EQ(des_str(missing.el, missing.size()), nullptr);
}

TEST(Ser, LongFieldsMovePayloadBack) {
    std::string text(200, 'q');
    Element s(ser_str(text.c_str()));
    // 201 payload bytes (text plus NUL) do not fit the one-byte size field, so the field takes
    // four bytes with the high bit set, and the header is 5.
    ASSERT_EQ(s.size(), 5 + 201);
    EXPECT_EQ(s.el[1], 0x80);
    EXPECT_EQ(des_buf_uint32(s.el + 1), 0x80000000u | 201);
    EXPECT_EQ(des_str(s.el, s.size()), text);

    Element arr(ser_array());
    for (int i = 0; i < 127; i++) ASSERT_EQ(ser_array_uint8(&arr.el, uint8_t(i)), 0);
    // 127 two-byte elements: the size field is already long, the count still short.
    EXPECT_EQ(ser_size_header(arr.el), 6);
    std::vector<uint8_t> before = arr.bytes();
    // The 128th element needs a long count, and the header grows to 1 + 4 + 4 = 9, moving the old
    // payload three bytes back.
    ASSERT_EQ(ser_array_uint8(&arr.el, 127), 0);
    EXPECT_EQ(ser_size_header(arr.el), 9);
    EXPECT_TRUE(std::equal(before.begin() + 6, before.end(), arr.el + 9));
    for (int i = 0; i < 128; i++) EXPECT_EQ(des_array_uint8(arr.el, arr.size(), i), i);

    // An object that crosses both thresholds, read after every addition.
    Element obj(ser_object());
    for (int i = 0; i < 300; i++) {
        std::string name = "k" + std::to_string(i);
        ASSERT_EQ(ser_object_int(&obj.el, name.c_str(), i * 1000), 0);
        EXPECT_EQ(des_object_uint16(obj.el, obj.size(), "k0"), 0);
        // Each value keeps its smallest integer type, for example 300000 becomes UINT32, and every
        // member stays findable after each growth of the header.
        ASSERT_EQ(ser_type(des_object_object(obj.el, obj.size(), name.c_str())), ser_int_type(i * 1000));
    }
    EXPECT_EQ(ser_count_get(obj.el), 300);
    // 299000 is above 65535, so it is stored as UINT32 and is read back with the uint32 reader.
    EXPECT_EQ(des_object_uint32(obj.el, obj.size(), "k299"), 299000u);
}

TEST(Ser, MemberNamesMatchWhole) {
    Element obj(ser_object());
    ser_object_int(&obj.el, "identity", 1);
    ser_object_int(&obj.el, "i", 2);
    ser_object_int(&obj.el, "id", 3);
    int64_t n = obj.size();
    // Lookups compare whole names, so id does not stop at identity, which is stored first, and i
    // does not stop at either.
    EXPECT_EQ(des_object_uint8(obj.el, n, "id"), 3);
    EXPECT_EQ(des_object_uint8(obj.el, n, "identity"), 1);
    EXPECT_EQ(des_object_uint8(obj.el, n, "i"), 2);
    EXPECT_EQ(des_object_object(obj.el, n, "ident"), nullptr);
    EXPECT_EQ(des_object_object(obj.el, n, "identityx"), nullptr);
    EXPECT_EQ(des_object_object(obj.el, n, ""), nullptr);
}

TEST(Ser, CursorsFollowReadsInAnyOrder) {
    Element arr(ser_array());
    for (int i = 0; i < 10; i++) ser_array_int32(&arr.el, i * 10);
    int order[] = {0, 1, 2, 5, 5, 3, 9, 0, 8};
    // Repeated and backward indices must read the same as in-order ones.
    for (int i : order) EXPECT_EQ(des_array_int32(arr.el, arr.size(), i), i * 10) << i;
    // Indices past the end and negative indices give null.
    EXPECT_EQ(des_array_object(arr.el, arr.size(), 10), nullptr);
    EXPECT_EQ(des_array_object(arr.el, arr.size(), -1), nullptr);

    // A cursor into one buffer must not steer reads of another one at a different address.
    Element other(ser_array());
    ser_array_int32(&other.el, 77);
    EXPECT_EQ(des_array_int32(arr.el, arr.size(), 9), 90);
    EXPECT_EQ(des_array_int32(other.el, other.size(), 0), 77);
}

TEST(Ser, AddingWhatWasReadFromTheSameContainer) {
    Element obj(ser_object());
    std::string big(150, 'z');
    // The 150-byte name already needs a long size field in the object.
    ser_object_str(&obj.el, big.c_str(), "v");
    // The name and the text point into obj, which grows and moves its payload back.
    const char *name = nullptr;
    int64_t pos = 0;
    des_object_iter(obj.el, obj.size(), &pos, &name);
    // Both the name and the value passed here point into obj.el, and the checks below expect the
    // second member to come out equal to the first.
    ASSERT_EQ(ser_object_str(&obj.el, name, des_object_str(obj.el, obj.size(), big.c_str())), 0);
    pos = 0;
    des_object_iter(obj.el, obj.size(), &pos, &name);
    const uint8_t *second = des_object_iter(obj.el, obj.size(), &pos, &name);
    EXPECT_EQ(name, big);
    EXPECT_STREQ(des_str(second, ser_size(second)), "v");
    // A container cannot be added to itself.
    EXPECT_EQ(ser_array_array(&obj.el, obj.el), SER_ERR_INVALID);
}

TEST(Ser, IterationAndEnumeration) {
    Element obj(ser_object());
    ser_object_int(&obj.el, "a", 1);
    ser_object_str(&obj.el, "b", "x");
    ser_object_null(&obj.el, "c");
    std::string seen;
    // Enumeration stops at the first nonzero callback return and returns that value, so c is never
    // visited and seen holds only "ab".
    int rc = des_enum_object(
        obj.el, obj.size(),
        [](const char *name, const uint8_t *v, void *ctx) {
            *static_cast<std::string *>(ctx) += name;
            return ser_type(v) == SER_STR ? 42 : 0;
        },
        &seen);
    EXPECT_EQ(rc, 42);
    EXPECT_EQ(seen, "ab");

    Element arr(ser_array());
    for (int i = 0; i < 4; i++) ser_array_int(&arr.el, i);
    int64_t sum = 0;
    EXPECT_EQ(des_enum_array(
                  arr.el, arr.size(),
                  [](int64_t i, const uint8_t *v, void *ctx) {
                      *static_cast<int64_t *>(ctx) += i * des_uint8(v, ser_size(v));
                      return 0;
                  },
                  &sum),
              0);
    // Each element holds its own index, so the callback adds i squared: 0 + 1 + 4 + 9 = 14.
    EXPECT_EQ(sum, 0 + 1 + 4 + 9);
}

// Every reader over every shorter prefix, in a block of exactly that size so that the
// sanitizer sees a read past it.
TEST(Ser, TruncatedBuffersReadNothing) {
    Element obj(ser_object());
    // The 140-character string forces a long size field, so the cut points fall inside both short
    // and long headers.
    ser_object_str(&obj.el, "name", std::string(140, 'n').c_str());
    ser_object_dbl(&obj.el, "d", 2.5);
    Element inner(ser_array());
    ser_array_int64(&inner.el, -5);
    ser_array_blob(&inner.el, "bb", 2);
    ser_object_array(&obj.el, "arr", inner.el);
    std::vector<uint8_t> whole = obj.bytes();
    for (size_t len = 0; len < whole.size(); len++) {
        // A zero-length prefix still gets a one-byte block, but n stays 0.
        std::unique_ptr<uint8_t[]> p(new uint8_t[len ? len : 1]);
        memcpy(p.get(), whole.data(), len);
        int64_t n = int64_t(len);
        EXPECT_EQ(des_object(p.get(), n), nullptr) << len;
        EXPECT_EQ(des_object_str(p.get(), n, "name"), nullptr) << len;
        EXPECT_EQ(des_object_dbl(p.get(), n, "d"), 0) << len;
        EXPECT_EQ(des_object_object(p.get(), n, "arr"), nullptr) << len;
        EXPECT_EQ(ser_count(p.get(), n), 0) << len;
        int64_t pos = 0;
        EXPECT_EQ(des_object_iter(p.get(), n, &pos, nullptr), nullptr) << len;
    }
    const uint8_t *arr = des_object_object(whole.data(), int64_t(whole.size()), "arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(des_array_int64(arr, ser_size(arr), 0), -5);
    // One byte short of the array's own size and the element is not read.
    EXPECT_EQ(des_array_int64(arr, ser_size(arr) - 1, 0), 0);
}

TEST(Ser, HostileNestedElementsStayInsideTheirParent) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // The array says 4 payload bytes; the string inside claims 100.
        {"string longer than its array", {0xE0, 4, 1, 0xA0, 100, 'a', 0}},
        // The member value is a uint32 that needs 5 bytes; the object has only 2 left.
        {"scalar past the object", {0xE2, 6, 1, 0xA0, 2, 'x', 0, 0x60, 1}},
        // A four-byte size field cut by the end of the payload.
        {"size field cut", {0xE0, 3, 1, 0xA0, 0x80, 0}},
        // A name without its NUL.
        {"name without NUL", {0xE2, 5, 1, 0xA0, 2, 'x', 'y', 0}},
        // A name that is not a string.
        {"name not a string", {0xE2, 3, 1, 0x20, 5, 0}},
        // An unknown one-byte type.
        {"unknown class-0 type", {0xE0, 1, 1, 7}},
    };
    for (const auto &c : cases) {
        std::unique_ptr<uint8_t[]> p(new uint8_t[c.bytes.size()]);
        memcpy(p.get(), c.bytes.data(), c.bytes.size());
        int64_t n = int64_t(c.bytes.size());
        // The outer header fits the buffer, so only the nested element's bounds make every reader
        // below return null.
        ASSERT_TRUE(ser_valid(p.get(), p[0], n)) << c.what;
        int64_t pos = 0;
        EXPECT_EQ(des_array_iter(p.get(), n, &pos), nullptr) << c.what;
        pos = 0;
        EXPECT_EQ(des_object_iter(p.get(), n, &pos, nullptr), nullptr) << c.what;
        EXPECT_EQ(des_array_object(p.get(), n, 0), nullptr) << c.what;
        EXPECT_EQ(des_object_object(p.get(), n, "x"), nullptr) << c.what;
    }
    // A string whose payload lacks the NUL is not handed out as a text.
    const uint8_t no_nul[] = {0xA0, 2, 'a', 'b'};
    EXPECT_EQ(des_str(no_nul, 4), nullptr);
    // A zero length or a null buffer is invalid whatever the type.
    EXPECT_FALSE(ser_valid(no_nul, SER_STR, 0));
    EXPECT_FALSE(ser_valid(nullptr, SER_STR, 4));
}

TEST(Ser, GenericBuilders) {
    int16_t v = -300;
    Element e(ser_new(SER_INT16, &v, 0));
    EXPECT_EQ(des_int16(e.el, e.size()), -300);
    // 0x22 is not a type, a scalar needs a value pointer, and a blob length of -1 is refused.
    EXPECT_EQ(ser_new(0x22, &v, 0), nullptr);
    EXPECT_EQ(ser_new(SER_INT16, nullptr, 0), nullptr);
    EXPECT_EQ(ser_new(SER_BLOB, "x", -1), nullptr);

    uint8_t mem[8];
    // Length 3 copies only abc: a two-byte header plus abc plus NUL gives 6 bytes written.
    EXPECT_EQ(ser_new_buf(mem, sizeof mem, SER_STR, "abcdef", 3), 6);
    EXPECT_STREQ(des_str(mem, 6), "abc");
    // Length -1 with the seven-letter text does not fit the 8 bytes and returns SER_ERR_INVALID.
    EXPECT_EQ(ser_new_buf(mem, sizeof mem, SER_STR, "abcdefg", -1), SER_ERR_INVALID);

    Element obj(ser_object());
    // SER_TRUE carries no payload, so a null value with length 0 is accepted.
    EXPECT_EQ(ser_object_set(&obj.el, "t", SER_TRUE, nullptr, 0), 0);
    EXPECT_EQ(ser_object_set(&obj.el, "x", 0x99, nullptr, 0), SER_ERR_INVALID);
    // Pushing an array element onto an object is refused, and the count stays 1.
    EXPECT_EQ(ser_array_push(&obj.el, SER_TRUE, nullptr, 0), SER_ERR_INVALID);
    EXPECT_TRUE(des_object_bool(obj.el, obj.size(), "t"));
    EXPECT_EQ(ser_count_get(obj.el), 1);
}

TEST(Ser, BigEndianPrimitives) {
    uint8_t b[8];
    // 48-bit values use six bytes. Read back signed, -2 is sign-extended; read back unsigned, it
    // is 0xFFFFFFFFFFFE.
    ser_buf_int48(b, -2);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(des_buf_int48(b), -2);
    EXPECT_EQ(des_buf_uint48(b), 0xFFFFFFFFFFFEull);
    ser_buf_uint48(b, 0x0000123456789ABCull);
    EXPECT_EQ(des_buf_int48(b), 0x123456789ABCll);
    ser_buf_int16(b + 1, -2);  // unaligned
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0xFE);
    EXPECT_EQ(des_buf_int16(b + 1), -2);
    // Floats are written as their IEEE 754 bit pattern, most significant byte first: -0.5 is
    // 0xBF000000 and 1.0 as a double is 0x3FF0000000000000.
    ser_buf_flt(b, -0.5f);
    EXPECT_EQ(des_buf_uint32(b), 0xBF000000u);
    EXPECT_EQ(des_buf_flt(b), -0.5f);
    ser_buf_dbl(b, 1.0);
    EXPECT_EQ(des_buf_uint64(b), 0x3FF0000000000000ull);
    EXPECT_EQ(des_buf_dbl(b), 1.0);
    ser_buf_int32(b, INT32_MIN);
    EXPECT_EQ(des_buf_int32(b), INT32_MIN);
    ser_buf_int64(b, -3);
    EXPECT_EQ(des_buf_int64(b), -3);
    ser_buf_int8(b, -3);
    EXPECT_EQ(des_buf_int8(b), -3);
}

}  // namespace
