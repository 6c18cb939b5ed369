/* A program interpreter for the exec tests: finds the program's entry in
   the auxiliary vector and jumps there with the stack untouched. */
    .section .text
    .globl _start
_start:
    mr      3, 1
    lwz     4, 0(3)
    slwi    4, 4, 2
    add     3, 3, 4
    addi    3, 3, 8             /* past argc, the arguments and their end */
1:  lwz     5, 0(3)
    addi    3, 3, 4
    cmpwi   5, 0
    bne     1b
2:  lwz     5, 0(3)
    lwz     6, 4(3)
    addi    3, 3, 8
    cmpwi   5, 9                /* the program's entry */
    bne     2b
    mtctr   6
    bctr
