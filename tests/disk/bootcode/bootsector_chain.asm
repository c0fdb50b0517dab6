; The boot manager's part for the boot tests, written as a disk's MBR code: loads COUNT sectors
; from LBA (a boot-sector file's place on the disk) whole at 0000:7C00 and runs them with the boot
; drive in DL, as a boot manager runs a boot-sector entry.
; Build: nasm -f bin -DCOUNT=n -DLBA=n bootsector_chain.asm (only the first 440 bytes are written).
cpu 386
bits 16
org 0x600
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7C00
    sti
    cld
    mov si, 0x7C00
    mov di, 0x600
    mov cx, 256
    rep movsw
    jmp 0:moved
moved:
    mov [drive], dl
    mov si, packet
    mov ah, 0x42
    int 0x13
    jc .fail
    mov dl, [drive]
    jmp 0:0x7C00
.fail:
    hlt
    jmp .fail
drive:  db 0
packet: db 0x10, 0
        dw COUNT
        dw 0x7C00, 0
        dd LBA, 0
%if ($ - $$) > 440
%error "the chain code does not fit before the disk signature"
%endif
