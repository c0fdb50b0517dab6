#pragma once
// ARIA block cipher with a 256-bit key (16 rounds), encryption only. It enciphers the password
// block of the recovery data archive.
#include <cstdint>

struct AriaContext {
  uint32_t rounds = 0;             // 16 for a 256-bit key
  uint8_t roundKeys[17][16] = {};  // encryption round keys ek1..ek17
};

// Fills the context for ARIA-256 from a 32-byte key.
void AriaSetKey(AriaContext* context, const uint8_t key[32]);
// Enciphers one 16-byte block; input and output may be the same buffer.
void AriaEncryptBlock(const AriaContext* context, const uint8_t input[16], uint8_t output[16]);

// Round functions: key XOR, substitution layer of type 1 (odd) or 2 (even), diffusion layer.
void AriaOddRound(uint8_t block[16], const uint8_t roundKey[16]);
void AriaEvenRound(uint8_t block[16], const uint8_t roundKey[16]);
