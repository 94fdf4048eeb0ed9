// Word-level arithmetic and record helpers shared by the big-integer sources;
// not part of the library's interface.
//
// Word spans are least significant word first. "Normalised" spans have no
// zero word at the top.
#pragma once

#include <cstdint>

#include "integrity/bigint.h"

// A zero-filled array of n words (n >= 1), MEM_SECURE first; nothing when no
// memory is left.
uint32_t* WordsAlloc(uint32_t n);
// Wipes capacity words and releases the array (a missing one is allowed).
void WordsRelease(uint32_t* words, uint32_t capacity);

// length with the zero words at the top dropped.
uint32_t WordsNormalLength(const uint32_t* w, uint32_t length);
// Significant bits of a normalised span.
uint32_t WordsBitLength(const uint32_t* w, uint32_t length);
// -1, 0 or 1 comparing two normalised spans.
int WordsCompare(const uint32_t* a, uint32_t alen, const uint32_t* b, uint32_t blen);
// r = a * b. r holds alen + blen words and overlaps neither operand.
void WordsMul(uint32_t* r, const uint32_t* a, uint32_t alen, const uint32_t* b,
              uint32_t blen);
// Reduces the normalised span rem modulo the non-zero normalised span mod by
// binary long division and returns the remainder's length. When q is given
// (zero-filled, remLen words) the quotient bits are set in it. scratch holds
// remLen + 1 words for the shifted divisor.
uint32_t WordsDivide(uint32_t* rem, uint32_t remLen, const uint32_t* mod, uint32_t modLen,
                     uint32_t* q, uint32_t* scratch);

// A zero-filled record with room for n words (n may be 0). 0 or -1.
int BigReserve(RkBigInt* x, uint32_t n);
// Drops zero words at the top of x's first length words, zeroes the words
// above, and clears the sign of zero.
void BigSetLength(RkBigInt* x, uint32_t length);
// Releases r's words and moves scratch's number into r; scratch is left zero.
void BigAdopt(RkBigInt* r, RkBigInt* scratch);
