/* Arm MPS3 with AN547 (Cortex-M55) as qemu models it: the core starts
   in the secure state, at 0x10000000 (the ITCM's secure alias); the DTCM's
   secure alias at 0x30000000 is its RAM. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x10000000, LENGTH = 512K
  RAM (rwx) : ORIGIN = 0x30000000, LENGTH = 512K
}
INCLUDE cortex-m.ld
INCLUDE sections.ld
