/* BBC micro:bit (nRF51822, Cortex-M0) as qemu models it: 256 KiB of
   flash at 0, which the core boots from, and 16 KiB of SRAM. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE cortex-m.ld
INCLUDE sections.ld
