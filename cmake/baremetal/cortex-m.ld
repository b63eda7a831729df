/* The vector table of a Cortex-M core, at the start of CODE, where the
   boards below have the core look at reset: the initial stack pointer (the
   top of RAM), then the reset handler, which is newlib's start-up itself;
   bit 0 set, for the Thumb state that is the only one an M-profile core
   has. vornak takes no interrupt and expects no fault, so no other vector
   is filled in: a fault locks the core up, and the test that started it
   fails on its time limit. */
SECTIONS
{
  .vectors : {
    LONG(ORIGIN(RAM) + LENGTH(RAM))
    LONG(_start | 1)
  } > CODE
}
