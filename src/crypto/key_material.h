// SPDX-License-Identifier: MIT
#pragma once

// The AES-256 key and IV of every package. Neither is stored whole: both are assembled at run time from
// two position tables generated at build time from the PATCH_KEY_HEX and PATCH_IV_HEX settings.

constexpr int key_length = 32;
constexpr int iv_length = 16;
constexpr int key_position_cells = 64;  // cells per row of the key table: count + up to 63 positions
constexpr int iv_position_cells = 32;   // cells per row of the IV table: count + up to 31 positions

// Builds the key (32 bytes) and IV (16 bytes) from the build's position tables. On success returns 0
// and stores two newly allocated 1025-byte buffers, each holding its decoded bytes followed by a zero
// byte; they are meant to live for the whole process. Returns -1 when a buffer cannot be obtained, with
// both out-parameters null and nothing printed.
int build_key_material(unsigned char** key_out, unsigned char** iv_out);

// The same over caller-supplied tables (row r lists the positions of hex digit r; position 0 stored as
// 255). The tables are read, never changed.
int build_key_material_from_tables(const unsigned char (*key_table)[key_position_cells],
                                   const unsigned char (*iv_table)[iv_position_cells],
                                   unsigned char** key_out, unsigned char** iv_out);

// 0..9 -> '0'..'9', 10..15 -> 'a'..'f', anything else -> 0xFF.
unsigned char hex_digit_char(unsigned char value);

// '0'..'9' -> 0..9, 'a'..'f' and 'A'..'F' -> 10..15, any other byte is returned unchanged.
unsigned char hex_nibble(unsigned char c);

// Process-wide key material, set once at start-up and read by every encryption and decryption.
struct KeyMaterial {
  const unsigned char* key = nullptr;
  const unsigned char* iv = nullptr;
};
extern KeyMaterial process_key_material;

// Builds the key material and stores it in process_key_material for the rest of the process.
// Returns -1, printing nothing and storing nothing, when it cannot be built.
int load_process_key_material();
