; A stand-in operating-system loader for the boot tests. Boot records load it under the names
; BOOTMGR, NTLDR, GRLDR or IO.SYS; it reports on COM1 what it received and whether every sector
; of it arrived where it belongs, then ends the emulator through the isa-debug-exit port.
;
; Build: nasm -f bin -D NAME='"BOOTMGR"' -D SECTORS=n [-D IO_SYS] test_loader.asm
; Each 512-byte sector k of the file ends with the dword 0x5A5A0000 + k at offset 0x1FC.
; Default: loaded whole at 2000:0000 and entered there. IO_SYS: the first four sectors are
; loaded at 0000:0700 and entered at 0070:0200.
; Output: "ZZLOADER <name> DL=<hex> SECTORS=<checked> OK" or "... BAD <sector>".

cpu 386
bits 16
org 0

%ifdef IO_SYS
CHECKED equ 4
FIRST_CODE_SECTOR equ 1
    times 0x1FC db 0xCC
    dd 0x5A5A0000
%else
CHECKED equ SECTORS
FIRST_CODE_SECTOR equ 0
%endif

entry:
    cli
    mov ax, cs
    mov ds, ax
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    sti
    mov [drive], dl
    mov si, text_head
    call print
    mov al, [drive]
    call print_hex
    mov si, text_sectors
    call print
    mov ax, CHECKED
    call print_hex16
    mov bx, cs                  ; the file starts at CS:0000 in both forms
    xor cx, cx                  ; sector number
.check:
    mov es, bx
    mov eax, 0x5A5A0000
    add ax, cx
    cmp [es:0x1FC], eax
    jne .bad
    add bx, 0x20
    inc cx
    cmp cx, CHECKED
    jb .check
    mov si, text_ok
    call print
    mov al, 0x10
    jmp finish
.bad:
    mov si, text_bad
    call print
    mov ax, cx
    call print_hex16
    mov al, 0x11
finish:
    push ax
    mov si, text_end
    call print
    pop ax
    out 0xF4, al                ; isa-debug-exit: the emulator ends here
.hang:
    hlt
    jmp .hang

print_hex16:
    push ax
    mov al, ah
    call print_hex
    pop ax
    jmp print_hex

%include "serial_out.inc"

text_head:    db "ZZLOADER ", NAME, " DL=", 0
text_sectors: db " SECTORS=", 0
text_ok:      db " OK", 0
text_bad:     db " BAD ", 0
text_end:     db 13, 10, 0
drive:        db 0

; Sector tags.
%assign k FIRST_CODE_SECTOR
%rep SECTORS - FIRST_CODE_SECTOR
    times (k * 512 + 0x1FC) - ($ - $$) db 0x90
    dd 0x5A5A0000 + k
%assign k k + 1
%endrep
