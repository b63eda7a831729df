/* The cost floor for vornak: a minimal static C program that makes the same
 * ten writes as vornak, checks each one, and does nothing else. */
#include <unistd.h>

int main(void) {
  static const char lines[] = "          0\n          0\n         20\n"
                              "          5\n         17\n";
  for (int line = 0; line < 5; ++line) {
    const char *numeral = lines + 12 * line;
    if (write(1, numeral, 11) != 11 || write(1, numeral + 11, 1) != 1) {
      return 1;
    }
  }
  return 0;
}
