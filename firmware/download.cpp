// firmware
