/* MD5 as described in RFC 1321: the message is padded to 448 bits mod 512,
   followed by its bit length, and processed in 512-bit blocks by four rounds of
   sixteen steps each. */
#include <qarn/md5.h>

#include <string.h>

/* T[i] = floor(2^32 * |sin(i + 1)|) */
static const md5_word_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};

/* Left-rotation amounts, four per round. */
static const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

/* n comes from kShift and is always between 4 and 23, so neither shift reaches 32. */
static md5_word_t rotl(md5_word_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

/* MD5 reads words little-endian on any host, so bytes 01 02 03 04 give 0x04030201. */
static md5_word_t loadLe32(const md5_byte_t* p) {
    return (md5_word_t)p[0] | ((md5_word_t)p[1] << 8) | ((md5_word_t)p[2] << 16) | ((md5_word_t)p[3] << 24);
}

static void storeLe32(md5_byte_t* p, md5_word_t v) {
    p[0] = (md5_byte_t)v;
    p[1] = (md5_byte_t)(v >> 8);
    p[2] = (md5_byte_t)(v >> 16);
    p[3] = (md5_byte_t)(v >> 24);
}

/* Mixes one 64-byte block into the state in 64 steps. Each of the four rounds has its own function
   f and its own order k over the sixteen message words. The results are added to abcd rather than
   replacing it. */
static void processBlock(md5_word_t abcd[4], const md5_byte_t block[64]) {
    md5_word_t x[16];
    md5_word_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    unsigned i;
    for (i = 0; i < 16; ++i) {
        x[i] = loadLe32(block + 4 * i);
    }
    for (i = 0; i < 64; ++i) {
        unsigned round = i / 16;
        md5_word_t f;
        unsigned k;
        md5_word_t next;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                /* Round two visits words in steps of 5; at i = 17, k = (1 + 85) % 16 = 6. */
                k = (1 + 5 * i) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (5 + 3 * i) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        next = b + rotl(a + f + x[k] + kSine[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

/* The four standard initial words. length counts every byte passed to md5_append. */
void md5_init(md5_state_t* state) {
    state->length = 0;
    state->abcd[0] = 0x67452301u;
    state->abcd[1] = 0xefcdab89u;
    state->abcd[2] = 0x98badcfeu;
    state->abcd[3] = 0x10325476u;
}

void md5_append(md5_state_t* state, const md5_byte_t* data, size_t nbytes) {
    size_t used = (size_t)(state->length % 64);
    state->length += nbytes;
    if (used > 0) {
        /* Completes the partly filled block first. With 60 bytes waiting and 10 appended, 4
           complete the block, it is processed, and the last 6 are buffered below. */
        size_t take = 64 - used < nbytes ? 64 - used : nbytes;
        memcpy(state->buf + used, data, take);
        data += take;
        nbytes -= take;
        if (used + take < 64) {
            return;
        }
        processBlock(state->abcd, state->buf);
    }
    /* Whole blocks are hashed directly from the caller's data without copying. */
    for (; nbytes >= 64; data += 64, nbytes -= 64) {
        processBlock(state->abcd, data);
    }
    if (nbytes > 0) {
        memcpy(state->buf, data, nbytes);
    }
}

void md5_finish(md5_state_t* state, md5_byte_t digest[16]) {
    static const md5_byte_t kPad[64] = {0x80};
    md5_byte_t bits[8];
    /* Taken before padding, because the appends below increase length. */
    uint64_t bitLength = state->length * 8;
    size_t used = (size_t)(state->length % 64);
    unsigned i;
    for (i = 0; i < 8; ++i) {
        bits[i] = (md5_byte_t)(bitLength >> (8 * i));
    }
    /* pad to 56 bytes mod 64, then the length fills the block */
    md5_append(state, kPad, used < 56 ? 56 - used : 120 - used);
    md5_append(state, bits, 8);
    for (i = 0; i < 4; ++i) {
        /* The digest is the four state words, each stored little-endian. */
        storeLe32(digest + 4 * i, state->abcd[i]);
    }
}
