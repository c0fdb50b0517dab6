; Boot sector for the second disk of the boot tests. Reports on COM1 the drive number it got
; and whether drive 0x80 reads back as itself (the drive swap of the USB-prompt code), then ends
; the emulator through the isa-debug-exit port.
; Output: "ZZNEXT DL=<hex> SWAP OK" or "ZZNEXT DL=<hex> SWAP BAD".

cpu 386
bits 16
org 0x7C00

%include "inc/boot_start.inc"

drive equ 0x0500                ; outside the sector, which is compared with itself

start:
    BOOT_SETUP
    mov [drive], dl
    mov si, text_head
    call print
    mov al, [drive]
    call print_hex
    mov ax, 0x0201              ; sector 0 of drive 0x80 to 0x0600
    mov cx, 0x0001
    mov dx, 0x0080
    mov bx, 0x0600
    int 0x13
    mov si, text_bad
    jc .report
    mov si, 0x7C00
    mov di, 0x0600
    mov cx, 256
    repe cmpsw
    mov si, text_bad
    jne .report
    mov si, text_ok
.report:
    call print
    mov al, 0x12
    out 0xF4, al
.hang:
    hlt
    jmp .hang

%include "serial_out.inc"

text_head: db "ZZNEXT DL=", 0
text_ok:   db " SWAP OK", 13, 10, 0
text_bad:  db " SWAP BAD", 13, 10, 0
    times 510 - ($ - $$) db 0
    dw 0xAA55
