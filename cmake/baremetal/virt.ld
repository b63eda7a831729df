/* qemu's virt board with a Cortex-A15: RAM from 0x40000000; qemu jumps
   to the program's entry point, so it needs no vector table. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x40000000, LENGTH = 1M
  RAM (rwx) : ORIGIN = 0x40100000, LENGTH = 1M
}
INCLUDE sections.ld
