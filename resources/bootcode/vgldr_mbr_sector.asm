; First sector of VGLDR.mbr, the boot-sector file that a boot manager loads whole at 0000:7C00 with
; the boot drive in DL. The second stage follows it in the file: it is moved to its address and
; run; it reads the disk's partition table and starts VGLDR from the first partition that holds it.

cpu 386
bits 16
org 0x7C00

%include "inc/grub4dos_stage2.inc"

STAGE2_BYTES equ STAGE2_SECTORS * 512

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7C00
    sti
    cmp dword [0x7E00 + 2], STAGE2_MAGIC
    jne missing
    cmp dword [0x7E00 + STAGE2_BYTES - 4], STAGE2_MAGIC
    jne missing
    ; 7E00 to 8000 overlaps: copy from the end down.
    std
    mov si, 0x7E00 + STAGE2_BYTES - 2
    mov di, STAGE2_ADDRESS + STAGE2_BYTES - 2
    mov cx, STAGE2_BYTES / 2
    rep movsw
    cld
    jmp 0:STAGE2_ADDRESS

missing:
    cld
    mov si, text_missing
    call print
.hang:
    hlt
    jmp .hang

%include "inc/print.inc"

text_missing: db "VGLDR.mbr was loaded without its second stage.", 0

    times 510 - ($ - $$) db 0
    dw 0xAA55
