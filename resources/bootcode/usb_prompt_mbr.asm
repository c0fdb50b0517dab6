; Master boot record for USB media that may be left plugged in: when the computer has another
; bootable disk it asks for a key; a key boots the USB medium's active partition, no key within
; about five seconds boots the next disk instead, with BIOS drive numbers swapped so that the
; next disk sees itself as drive 0x80. Without another bootable disk the USB medium boots at once.
; Written over bytes 0x000-0x1B7 of sector 0; the disk signature and partition table stay.

cpu 386
bits 16
org 0x0600

%include "inc/boot_start.inc"

PARTITION_TABLE equ 0x07BE
LOAD_ADDRESS    equ 0x7C00
WAIT_TICKS      equ 91              ; about five seconds of 18.2 Hz timer ticks

start:
    BOOT_SETUP
    RELOCATE_TO_0600 relocated

relocated:
    mov [usb_drive], dl
    mov dh, 0x80                ; the next disk: 0x81 after 0x80, otherwise 0x80
    cmp dl, dh
    jne .have_next
    inc dh
.have_next:
    mov [next_drive], dh
    mov dl, dh
    xor eax, eax                ; does the next disk have a boot sector?
    mov bx, LOAD_ADDRESS
    call read_sector
    jc boot_usb
    cmp word [LOAD_ADDRESS + 510], 0xAA55
    jne boot_usb

    mov si, prompt
    call print
    mov cx, [0x046C]
.wait:
    mov ah, 0x01
    int 0x16
    jnz .key
    mov ax, [0x046C]
    sub ax, cx
    cmp ax, WAIT_TICKS
    jb .wait
    jmp boot_next
.key:
    xor ax, ax
    int 0x16

boot_usb:
    mov si, PARTITION_TABLE     ; the active entry of our own table
    mov cx, 4
.scan:
    cmp byte [si], 0x80
    je .found
    add si, 16
    loop .scan
    jmp no_boot
.found:
    mov eax, [si + 8]
    mov dl, [usb_drive]
    mov bx, LOAD_ADDRESS
    call read_sector
    jc no_boot
    cmp word [LOAD_ADDRESS + 510], 0xAA55
    jne no_boot
    jmp 0:LOAD_ADDRESS

boot_next:
    mov dl, 0x80
    cmp [next_drive], dl
    je .start                   ; already drive 0x80: nothing to swap
    dec word [0x0413]           ; 1 KiB off the top of base memory for the swapper
    mov ax, [0x0413]
    shl ax, 6
    mov es, ax
    mov eax, [0x13 * 4]
    mov [old_int13], eax
    xor di, di
    mov si, swapper
    mov cx, swapper_end - swapper
    rep movsb
    mov word [0x13 * 4], 0
    mov [0x13 * 4 + 2], es
    push ds
    pop es
.start:
    jmp 0:LOAD_ADDRESS          ; the next disk's boot sector, loaded above

no_boot:
    int 0x18
    hlt

; INT 13h front end copied to the top of base memory: swaps drives 0x80 and 0x81 both ways
; (the only case that needs it), and gives the caller's DL back except where the BIOS returns
; data in DL.
swapper:
    push ax
    mov al, dl
    and al, 0xFE
    cmp al, 0x80
    pop ax
    je .swap
    jmp far [cs:old_int13 - swapper]
.swap:
    mov [cs:saved_function - swapper], ah
    xor dl, 1
    pushf
    call far [cs:old_int13 - swapper]
    pushf
    cmp byte [cs:saved_function - swapper], 0x08
    je .keep
    cmp byte [cs:saved_function - swapper], 0x15
    je .keep
    xor dl, 1
.keep:
    popf
    retf 2
old_int13:      dd 0
saved_function: db 0
swapper_end:

%define READ_SECTOR_ONCE
%include "inc/read_sector.inc"
%include "inc/print.inc"

usb_drive  equ 0x0500
next_drive equ 0x0501

    times 0x196 - ($ - $$) db 0
prompt:
    db "Press any key to boot from USB."
    db 0
%if ($ - $$) > 0x1B8
%error "USB prompt MBR code must fit 440 bytes"
%endif
    times 0x1B8 - ($ - $$) db 0
