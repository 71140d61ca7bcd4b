// SPDX-License-Identifier: MIT
#include "crypto/key_material.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "key_tables.h"

// Rebuilds the key and IV from tables that list, for each hex digit, the positions where it stands
// in the hex text. The rows are copied and counted, the digits are written at their positions into
// zeroed buffers, and the text is decoded to bytes in the same buffers. Digits reach their rows
// through a randomly drawn permutation and its inverse, which cancel out. The result is published
// in the shared process_key_material, which has to be loaded before it is read.
KeyMaterial process_key_material;

namespace {

constexpr size_t text_buffer_size = 1025;
constexpr int row_count = 16;

// Counts row `row` of a table into cell 0, turning the stored 255 back into position 0. Works on a copy
// so that the generated tables stay constant and every call gives the same result.
template <int Cells>
void prepare_row(unsigned char (&row)[Cells]) {
  if (row[1] == 0) return;
  int walked = 0;
  for (int cell = 1; cell < Cells; ++cell) {
    // The end test comes before 255 becomes 0, so a stored position 0 does not end the list: cells
    // 0, 255, 63, 0 become 2, 0, 63, 0.
    if (row[cell] == 0) break;
    if (row[cell] == 255) row[cell] = 0;
    ++walked;
  }
  row[0] = static_cast<unsigned char>(walked);
}

template <int Cells>
void fill_text(const unsigned char (&row)[Cells], unsigned char character, unsigned char* text) {
  for (int j = 1; j <= row[0]; ++j) text[row[j]] = character;
}

void decode_hex_in_place(unsigned char* text, int byte_count) {
  for (int i = 0; i < byte_count; ++i) {
    // Works in place because byte i is written after characters 2i and 2i+1 are read, and later
    // steps read further on. 'a' and '5' give 0xa5; a zero left by calloc counts as 0.
    text[i] = static_cast<unsigned char>((hex_nibble(text[2 * i]) << 4) & 0xFF) | hex_nibble(text[2 * i + 1]);
  }
  text[byte_count] = 0;
}

}  // namespace

unsigned char hex_digit_char(unsigned char value) {
  if (value <= 9) return static_cast<unsigned char>('0' + value);
  if (value <= 15) return static_cast<unsigned char>('a' + value - 10);
  return 0xFF;
}

unsigned char hex_nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return c;
}

int build_key_material_from_tables(const unsigned char (*key_table)[key_position_cells],
                                   const unsigned char (*iv_table)[iv_position_cells],
                                   unsigned char** key_out, unsigned char** iv_out) {
  *key_out = nullptr;
  *iv_out = nullptr;
  auto* key_text = static_cast<unsigned char*>(calloc(1, text_buffer_size));
  if (key_text == nullptr) return -1;
  auto* iv_text = static_cast<unsigned char*>(calloc(1, text_buffer_size));
  if (iv_text == nullptr) {
    free(key_text);
    return -1;
  }

  srand(static_cast<unsigned>(time(nullptr)));

  unsigned char key_rows[row_count][key_position_cells];
  unsigned char iv_rows[row_count][iv_position_cells];
  memcpy(key_rows, key_table, sizeof key_rows);
  memcpy(iv_rows, iv_table, sizeof iv_rows);
  unsigned char perm[row_count];
  int inv[row_count];
  for (int r = 0; r < row_count; ++r) {
    perm[r] = 0xFF;
    inv[r] = -1;
    prepare_row(key_rows[r]);
    prepare_row(iv_rows[r]);
  }

  // The draw order never changes the result: perm[inv[r]] is always the character of r.
  for (int i = 0; i < row_count; ++i) {
    int digit;
    unsigned char character;
    bool taken;
    // Draws again until the digit is new among the first i entries, so after 16 rounds no inv
    // entry is still -1. Drawing 10 first gives perm[0] 'a' and inv[10] 0.
    do {
      digit = rand() % row_count;
      character = hex_digit_char(static_cast<unsigned char>(digit));
      taken = memchr(perm, character, static_cast<size_t>(i)) != nullptr;
    } while (taken);
    perm[i] = character;
    inv[digit] = i;
  }

  for (int r = 0; r < row_count; ++r) {
    fill_text(key_rows[r], perm[inv[r]], key_text);
    fill_text(iv_rows[r], perm[inv[r]], iv_text);
  }
  decode_hex_in_place(key_text, key_length);
  decode_hex_in_place(iv_text, iv_length);

  *key_out = key_text;
  *iv_out = iv_text;
  return 0;
}

int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
  return build_key_material_from_tables(key_position_table, iv_position_table, key_out, iv_out);
}

int load_process_key_material() {
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  if (build_key_material(&key, &iv) != 0) return -1;
  // The global takes over both buffers, so they are not freed here.
  process_key_material = KeyMaterial{key, iv};
  return 0;
}
