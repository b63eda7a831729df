/* Arm MPS2 with AN386 (Cortex-M4) as qemu models it: ZBT SSRAM1 at 0,
   which the core boots from, and SSRAM2/3 at 0x20000000. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE cortex-m.ld
INCLUDE sections.ld
