/* MD5 message digest (RFC 1321). Usage: md5_init, md5_append any number of
   times, md5_finish for the 16-byte digest. */
#ifndef QARN_MD5_H
#define QARN_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

typedef struct md5_state_s {
    uint64_t length;    /* bytes appended so far */
    md5_word_t abcd[4]; /* digest state A, B, C, D */
    md5_byte_t buf[64]; /* partial block */
} md5_state_t;

void md5_init(md5_state_t* state);
void md5_append(md5_state_t* state, const md5_byte_t* data, size_t nbytes);
void md5_finish(md5_state_t* state, md5_byte_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif
