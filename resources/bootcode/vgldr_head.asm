; First sector of VGLDR. VGLDR.mbr's second stage loads the whole file at 2000:0000 and runs it
; with the boot drive in DL. What follows this sector is a GRUB 2 i386-pc image without its disk
; loader sector: it is moved to 0000:8200, where that image runs, and started there. The move
; passes over 2000:0000, so this sector first moves itself to 0060:0000.
; Build: nasm -f bin -DCOPY_BYTES=n vgldr_head.asm (the bytes after this sector, padding included).

cpu 386
bits 16
org 0

CHUNK equ 0x8000

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    sti
    cld
    mov ax, cs
    mov ds, ax
    mov ax, 0x0060
    mov es, ax
    xor si, si
    xor di, di
    mov cx, 256
    rep movsw
    jmp 0x0060:moved

moved:
    mov bx, 0x2020                      ; source 2000:0200
    mov bp, 0x0820                      ; target 0000:8200, below the source: a forward copy is safe
    mov ax, (COPY_BYTES + CHUNK - 1) / CHUNK
.chunk:
    mov ds, bx
    mov es, bp
    xor si, si
    xor di, di
    mov cx, CHUNK / 2
    rep movsw
    add bx, CHUNK / 16
    add bp, CHUNK / 16
    dec ax
    jnz .chunk
    xor ax, ax
    mov ds, ax
    mov es, ax
    jmp 0:0x8200

    times 510 - ($ - $$) db 0
    dw 0xAA55
