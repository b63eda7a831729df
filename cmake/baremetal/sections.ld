/* The sections of vornak without an operating system, shared by every board:
   code and constants in the board's CODE region, writable data in its RAM.
   Each board's script names the two regions and includes this. Data is
   loaded where it lives (its load address is its run address), so the
   loader (qemu, or gdb's load through a debug probe) puts it in RAM and no
   start-up code has to copy it. newlib's start-up (crt0, with semihosting)
   clears .bss between __bss_start__ and __bss_end__, runs the
   constructors, and takes its stack and heap from the debugger's answer to
   SYS_HEAPINFO, or else the top of RAM (__stack) and the end of .bss. */
ENTRY(_start)
SECTIONS
{
  .text : {
    *(.text .text.* .gnu.linkonce.t.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    PROVIDE_HIDDEN(__fini_array_end = .);
    KEEP(*(.eh_frame))
  } > CODE
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > CODE
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > CODE
  .data : { *(.data .data.* .gnu.linkonce.d.*) } > RAM
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM
  end = .;
  __end__ = .;
  __stack = ORIGIN(RAM) + LENGTH(RAM);
}
