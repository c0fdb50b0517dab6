; boot.sdi: the RAM-disk device file that a RAM-disk boot entry names (\boot\boot.sdi). Ours is a
; small System Deployment Image container: the "$SDI0001" signature and an empty blob table in one
; 4 KiB page. The RAM disk itself comes from the WIM the entry names.
    db "$SDI0001"
    times 4096 - ($ - $$) db 0
