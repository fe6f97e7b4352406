#pragma once

// The LoRaWAN 1.0 frame library, in one include.
//
// A PHYPayload is one radio frame: the MHDR, one owned payload object and
// the 4-byte MIC. Data frames carry a MACPayload (frame header with its
// FOpts MAC commands, port, frame payload); a join request carries a
// JoinRequestPayload; a received join accept stays an encrypted DataPayload
// until DecryptJoinAcceptPayload turns it into a JoinAcceptPayload.
//
// The library is pure: no I/O, no threads, no clock, and it never picks a
// key. Records are plain values owned by their caller and used by one thread
// at a time; different records may be used on different threads at once.
// Errors come back as values with fixed texts that begin with "lorawan: ";
// the only output is one warning line on the plain logger when a MAC
// command in FOpts or a port-0 payload cannot be decoded. AES-128 and
// AES-CMAC come from OpenSSL (aes.h is the only file that sees it).
//
// Identifiers (EUI64, DevAddr, nonces, NetID) hold their bytes most
// significant first, as written in text; only their wire forms reverse them.

#include "lorawan/aes128_key.h"
#include "lorawan/dev_addr.h"
#include "lorawan/eui64.h"
#include "lorawan/fhdr.h"
#include "lorawan/join_payloads.h"
#include "lorawan/mac_commands.h"
#include "lorawan/macpayload.h"
#include "lorawan/mtype.h"
#include "lorawan/payload.h"
#include "lorawan/phypayload.h"
