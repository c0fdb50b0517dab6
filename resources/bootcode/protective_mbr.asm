; Master boot record for GPT media: a BIOS that starts it gets a message instead of a hang.
; Shows the two messages, waits for a key and restarts the machine.
; Written over bytes 0x000-0x1B0 of sector 0; the disk signature and partition table stay.
;
; The messages carry colour escapes: a backslash followed by two digits sets the text
; attribute (first digit background, second foreground) for the characters after it.

cpu 386
bits 16
org 0x7C00

%include "inc/boot_start.inc"

start:
    BOOT_SETUP
    mov ax, 0x0003              ; 80x25 colour text, clears the screen
    int 0x10
    mov bl, 0x07
    mov si, message1
    call print
    mov si, message2
    call print
    xor ax, ax                  ; wait for any key
    int 0x16
reboot:
    mov word [0x0472], 0x1234   ; warm restart
    mov al, 0xFE                ; pulse the reset line through the keyboard controller
    out 0x64, al
    jmp 0xFFFF:0x0000           ; and the reset vector when that did nothing

; Prints the zero-terminated text at DS:SI; BL holds the current attribute.
print:
    lodsb
    test al, al
    jz .done
    cmp al, '\'
    je .attribute
    cmp al, ' '
    jb .control
    mov ah, 0x09                ; character with attribute at the cursor
    mov bh, 0
    mov cx, 1
    int 0x10
.control:
    mov ah, 0x0E                ; teletype: writes it again and moves the cursor
    mov bh, 0
    int 0x10
    jmp print
.attribute:
    lodsw                       ; two digits: al = background, ah = foreground
    sub ax, '00'
    shl al, 4
    or al, ah
    mov bl, al
    jmp print
.done:
    ret

    times 0x11B - ($ - $$) db 0
message1:
    db "             \04*** ERROR: THIS MEDIA CANNOT BOOT IN LEGACY MODE ***\07"
    db 13, 10, 13, 10, 0
    times 0x169 - ($ - $$) db 0
message2:
    db "             \70Please remove this media and press any key to reboot\07"
    db 0
%if ($ - $$) != 0x1B1
%error "protective MBR must be 433 bytes"
%endif
