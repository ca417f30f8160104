// The reversible byte-for-byte scrambling that passwords pass through on their way into the settings
// store. It is obfuscation, not protection: the administrator password is stored as a hash instead
// (common/admin_password.h), and the SMTP password, which must be recoverable, relies on the store's
// file modes. Never log or show a scrambled value.
//
// The byte values 1..255 fall into three consecutive bands; each band is rotated onto itself by its
// own amount. A byte never leaves its band and never becomes NUL; the text keeps its length; equal
// bytes scramble to equal bytes. The bands and amounts are fixed for all time: changing them makes
// every stored password unreadable.
#pragma once

// Scrambles the NUL-terminated `text` in place. A null pointer is ignored.
void ScramblePassword(char* text);
// The exact inverse of ScramblePassword, in place.
void UnscramblePassword(char* text);
