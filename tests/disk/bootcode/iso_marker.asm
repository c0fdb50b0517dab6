; No-emulation boot image of the test PE ISOs: prints "ZZISO <MARK> RUNS" on COM1 and stops.
; Build: nasm -f bin -DMARK='"QaPE"' iso_marker.asm
cpu 386
bits 16
org 0x7C00
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7C00
    mov si, text
    call print
.hang:
    hlt
    jmp .hang

%include "serial_out.inc"

text: db "ZZISO ", MARK, " RUNS", 13, 10, 0
    times 2048 - ($ - $$) db 0
