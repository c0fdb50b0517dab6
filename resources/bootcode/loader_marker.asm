; Stand-in for a Windows loader file (bootmgr, NTLDR, NTDETECT.COM): the partition boot record loads
; it whole at 2000:0000 and runs it there. It does not start Windows: it shows which file was reached
; on the screen and on the first serial port, then halts. Chosen with -D LOADER=1..5.

cpu 386
bits 16
org 0

start:
    mov ax, cs
    mov ds, ax
    ; COM1: 9600 baud, 8 bits, no parity, one stop bit.
    mov dx, 0x3FB
    mov al, 0x80
    out dx, al
    mov dx, 0x3F8
    mov al, 12
    out dx, al
    inc dx
    xor al, al
    out dx, al
    mov dx, 0x3FB
    mov al, 0x03
    out dx, al
    mov si, text
    call print
    mov si, text
.serial:
    lodsb
    test al, al
    jz .halt
    mov ah, al
    mov dx, 0x3FD
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    mov dx, 0x3F8
    mov al, ah
    out dx, al
    jmp .serial
.halt:
    cli
    hlt
    jmp .halt

%include "inc/print.inc"

text:
%if LOADER == 1
    db "ZZ-MARKER bootmgr win7", 13, 10
%elif LOADER == 2
    db "ZZ-MARKER bootmgr win8", 13, 10
%elif LOADER == 3
    db "ZZ-MARKER bootmgr win10", 13, 10
%elif LOADER == 4
    db "ZZ-MARKER ntldr", 13, 10
%else
    db "ZZ-MARKER NTDETECT.COM", 13, 10
%endif
    db "Stand-in loader of Zizorozav: it does not start Windows.", 13, 10, 0
