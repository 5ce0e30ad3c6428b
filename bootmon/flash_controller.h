#pragma once
// The chip's flash controller (EEFC0) as the boot monitor reaches it: plain word writes and
// word reads at its registers. Every fact about it that the flashing code needs lives here,
// once; the simulated monitor keeps its own copy on purpose, as an independent oracle.
#include <cstdint>

namespace bootmon {

// The flash starts here; the image runs from it, and the unique identifier reads here too.
inline constexpr uint32_t FLASH_BASE = 0x00080000;

inline constexpr uint32_t REG_EFC0_FMR = 0x400E0800;  // mode register
inline constexpr uint32_t REG_EFC0_FCR = 0x400E0804;  // command register: takes a CommandWord
inline constexpr uint32_t REG_EFC0_FSR = 0x400E0808;  // status register
inline constexpr uint32_t REG_EFC0_FRR = 0x400E080C;  // result register (the get-GPNVM answer)

// Written to FMR before the first page: wait-state field (bits 8 to 11) = 5, the rest 0, so
// the flash keeps up with the core clock the monitor runs at.
inline constexpr uint32_t FLASH_MODE = 0x00000500;

// FSR bits. FCMDE and FLOCKE clear when FSR is read, so each refusal is seen by one read.
inline constexpr uint32_t FSR_FRDY = 1u << 0;    // ready: a command sent before it is lost
inline constexpr uint32_t FSR_FCMDE = 1u << 1;   // the last command was refused (key, code, page)
inline constexpr uint32_t FSR_FLOCKE = 1u << 2;  // the last command hit a locked region

// The controller ignores a command word whose top byte is not this key.
inline constexpr uint8_t FCR_KEY = 0x5A;

// Command codes (bits 7-0 of the command word). The page and GPNVM commands keep FRDY at 0
// until they are done; get-GPNVM answers in FRR at once.
inline constexpr uint8_t FCMD_WRITE_PAGE = 0x01;        // programs the latch: bits only clear
inline constexpr uint8_t FCMD_ERASE_WRITE_PAGE = 0x03;  // erases the page, then programs it
inline constexpr uint8_t FCMD_ERASE_ALL = 0x05;
inline constexpr uint8_t FCMD_SET_GPNVM = 0x0B;
inline constexpr uint8_t FCMD_CLEAR_GPNVM = 0x0C;
inline constexpr uint8_t FCMD_GET_GPNVM = 0x0D;
// Between STUI and SPUI the flash base reads the chip's 128-bit unique identifier (four words
// from UNIQUE_ID_ADDRESS, in that order) instead of the flash, and FSR reads with FRDY at 0;
// SPUI brings the flash back and FRDY rises again. Nothing can be programmed in between: a
// page sent before SPUI is lost, so the identifier is read before the first page.
inline constexpr uint8_t FCMD_START_UNIQUE_ID = 0x0E;  // STUI
inline constexpr uint8_t FCMD_STOP_UNIQUE_ID = 0x0F;   // SPUI
inline constexpr uint32_t UNIQUE_ID_ADDRESS = FLASH_BASE;
inline constexpr int UNIQUE_ID_WORDS = 4;

// GPNVM bits a flash job sets.
inline constexpr uint32_t GPNVM_SECURITY = 0;         // locks the flash against reading out
inline constexpr uint32_t GPNVM_BOOT_FROM_FLASH = 1;  // boot the image instead of the monitor

// The word written to FCR: key in bits 31-24, argument (page or GPNVM bit) in 23-8, command
// in 7-0.
constexpr uint32_t CommandWord(uint8_t command, uint16_t argument) {
  return uint32_t{FCR_KEY} << 24 | uint32_t{argument} << 8 | command;
}

}  // namespace bootmon
