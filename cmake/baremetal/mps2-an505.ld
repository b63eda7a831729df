/* Arm MPS2 with AN505 (Cortex-M33) as qemu models it: the core starts
   in the secure state, at 0x10000000 (SSRAM1's secure alias); SSRAM2's secure
   alias at 0x38000000 is its RAM. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x10000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x38000000, LENGTH = 2M
}
INCLUDE cortex-m.ld
INCLUDE sections.ld
