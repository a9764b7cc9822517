/* The floor of the start-up figures: a C program that is started, prints one line and ends.
   Whatever the client takes beyond it is the client's own. */
#include <stdio.h>

int main(void) {
  puts("listening on 127.0.0.1:0");
  return 0;
}
