; Master boot record of the Grub4DOS kind: loads its second stage from the sectors that follow
; it (sectors 1 to 4, written there from GRLDR.mbr), checks that all of it arrived, and runs it
; with the boot drive in DL. The second stage looks for GRLDR on the disk's partitions.
; Written over bytes 0x000-0x1A6 of sector 0; the disk signature and partition table stay.

cpu 386
bits 16
org 0x7C00

%include "inc/boot_start.inc"
%include "inc/grub4dos_stage2.inc"

    db 0xEB, 0x5E, 0x90
    times 0x60 - ($ - $$) db 0

start:
    BOOT_SETUP
    mov eax, 1
    mov bx, STAGE2_ADDRESS
    mov cx, STAGE2_SECTORS
.load:
    call read_sector
    jc missing
    inc eax
    add bx, 512
    loop .load
    cmp dword [STAGE2_ADDRESS + 2], STAGE2_MAGIC
    jne missing
    cmp dword [STAGE2_ADDRESS + STAGE2_SECTORS * 512 - 4], STAGE2_MAGIC
    jne missing
    jmp 0:STAGE2_ADDRESS

missing:
    mov si, text_missing
    call print
.hang:
    hlt
    jmp .hang

%include "inc/print.inc"

%include "inc/read_sector.inc"

    times 0x194 - ($ - $$) db 0
text_missing:
    db "Missing helper.", 0
    times 0x1A7 - ($ - $$) db 0
