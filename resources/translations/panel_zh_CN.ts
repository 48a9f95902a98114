<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>KAVROWidget</name>
    <message>
        <source>0</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>10</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>100</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>200</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>500</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Accuracy:</source>
        <translation>精度:</translation>
    </message>
    <message>
        <source>Avg.time:</source>
        <translation>平均耗时：</translation>
    </message>
    <message>
        <source>CardType：</source>
        <translation>卡类型：</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>通讯已连接</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>通讯已断开</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>FailedCount:</source>
        <translation>失败次数：</translation>
    </message>
    <message>
        <source>Firmware Ver:</source>
        <translation>固件版本：</translation>
    </message>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Frame:</source>
        <translation>帧号：</translation>
    </message>
    <message>
        <source>Group:</source>
        <translation>组号:</translation>
    </message>
    <message>
        <source>Input</source>
        <translation>输入</translation>
    </message>
    <message>
        <source>Interval Time:</source>
        <translation>间隔时间：</translation>
    </message>
    <message>
        <source>Logic 0 (No Signal/Disconnected)</source>
        <translation>逻辑0(无信号）</translation>
    </message>
    <message>
        <source>Logic 1 (Signal Present/Closed)</source>
        <translation>逻辑1(有信号）</translation>
    </message>
    <message>
        <source>Loop Output</source>
        <translation>循环输出</translation>
    </message>
    <message>
        <source>Multiple:</source>
        <translation>倍数:</translation>
    </message>
    <message>
        <source>NA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Negative time:</source>
        <translation>Negative时间:</translation>
    </message>
    <message>
        <source>Note: The pulse generator function requires firmware version 11 or higher.</source>
        <translation>注意：脉冲发生器功能需要固件版本在11及以上。</translation>
    </message>
    <message>
        <source>Number of Pulses:</source>
        <translation>脉冲个数:</translation>
    </message>
    <message>
        <source>Operation failed</source>
        <translation>操作失败</translation>
    </message>
    <message>
        <source>Output %1 was not switched: %2</source>
        <translation>输出 %1 未能切换：%2</translation>
    </message>
    <message>
        <source>&quot;%1&quot; must be a whole number from %2 to %3.</source>
        <translation>“%1”必须是 %2 到 %3 之间的整数。</translation>
    </message>
    <message>
        <source>Out0 Delayed Output</source>
        <translation>Output 0 延时输出</translation>
    </message>
    <message>
        <source>Output</source>
        <translation>输出</translation>
    </message>
    <message>
        <source>Port number (&gt;=0):</source>
        <translation>端口号(&gt;=0):</translation>
    </message>
    <message>
        <source>Positive Polarity Pulse</source>
        <translation>正极性脉冲</translation>
    </message>
    <message>
        <source>Positive time:</source>
        <translation>Positive时间:</translation>
    </message>
    <message>
        <source>Pulse Generator (up to 32 units)</source>
        <translation>脉冲发生器（最多32个）</translation>
    </message>
    <message>
        <source>Pulse Generator (up to 8)</source>
        <translation>脉冲发生器（最多8个）</translation>
    </message>
    <message>
        <source>Pulse Prelude:</source>
        <translation>脉冲前奏:</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>The pulse generator on the output port [%1] of the current card is busy. Please wait for it to finish before proceeding!</source>
        <translation>当前卡的输出端口[%1]的脉冲发生器正忙，请等它结束再执行!</translation>
    </message>
    <message>
        <source>Total Count:</source>
        <translation>总次数：</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>Timeline</source>
        <translation>时序图</translation>
    </message>
    <message>
        <source>Every line of the card over time (Ctrl+T)</source>
        <translation>板卡每条线路随时间的变化（Ctrl+T）</translation>
    </message>
    <message>
        <source>ms</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Global</name>
    <message>
        <source>Success</source>
        <translation>成功</translation>
    </message>
    <message>
        <source>The value of comno exceeds the maximum number of boards 0&lt;=comno&lt;=15</source>
        <translation>comno 的值超出最大board数 0≤comno≤15</translation>
    </message>
    <message>
        <source>Failed to open board: The port does not exist or is already in use</source>
        <translation>board打开失败:端口不存在或已被占用</translation>
    </message>
    <message>
        <source>The board has not been opened, meaning the iolb_board_open function has not been called.</source>
        <translation>board没有打开,即没有调用iolb_board_open函数。</translation>
    </message>
    <message>
        <source>The secondevery parameter in iolb_set_delayOff() is incorrect.</source>
        <translation>iolb_set_delayOff() 中的secondevery 参数不正确。</translation>
    </message>
    <message>
        <source>The comno has already been used in iolb_board_open().</source>
        <translation>iolb_board_open()中comno已经被使用了。</translation>
    </message>
    <message>
        <source>Failed to create pulse generator</source>
        <translation>脉冲发生器创建失败</translation>
    </message>
    <message>
        <source>Pulse generator not created</source>
        <translation>脉冲发生器未创建</translation>
    </message>
    <message>
        <source>Operation timeout</source>
        <translation>等待操作超时</translation>
    </message>
    <message>
        <source>bitno Error</source>
        <translation>bitno 错误</translation>
    </message>
    <message>
        <source>The number of pulse generators exceeds the maximum limit (8 units).</source>
        <translation>脉冲发生器数量超过最大数量（8个）。</translation>
    </message>
    <message>
        <source>Retrieve the ADC (by calling the function iolb_board_getadc) within the KAV_IO_CALLBACK function.</source>
        <translation>获取ADC（调用函数iolb_board_getadc）在KAV_IO_CALLBACK 函数中。</translation>
    </message>
    <message>
        <source>Not ready</source>
        <translation>未准备好</translation>
    </message>
    <message>
        <source>Write Failure</source>
        <translation>写失败</translation>
    </message>
    <message>
        <source>Read failure</source>
        <translation>读失败</translation>
    </message>
    <message>
        <source>Write Timeout</source>
        <translation>写超时</translation>
    </message>
    <message>
        <source>This feature is not supported.</source>
        <translation>不支持该功能。</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>未知错误</translation>
    </message>
    <message>
        <source>Error Code(%1):%2</source>
        <translation>错误代码(%1):%2</translation>
    </message>
    <message>
        <source>Error Code(%1)</source>
        <translation>错误代码(%1)</translation>
    </message>
</context>
<context>
    <name>TimelineView</name>
    <message>
        <source>in %1</source>
        <translation>输入 %1</translation>
    </message>
    <message>
        <source>out %1</source>
        <translation>输出 %1</translation>
    </message>
    <message>
        <source>Link down</source>
        <translation>链路已断开</translation>
    </message>
    <message>
        <source>Link up again</source>
        <translation>链路已恢复</translation>
    </message>
    <message>
        <source>Answers that did not come in time: %1</source>
        <translation>未按时收到的应答：%1</translation>
    </message>
    <message>
        <source>Frames with a bad checksum: %1</source>
        <translation>校验和错误的坏帧：%1</translation>
    </message>
    <message>
        <source>Output %1 switched to %2 in the panel</source>
        <translation>在面板上将输出 %1 切换为 %2</translation>
    </message>
    <message>
        <source>Output %1 not switched to %2: %3</source>
        <translation>输出 %1 未能切换为 %2：%3</translation>
    </message>
    <message>
        <source>Loop test started, every %1 ms</source>
        <translation>循环输出开始，间隔 %1 ms</translation>
    </message>
    <message>
        <source>Loop test stopped after %1 steps, %2 failed</source>
        <translation>循环输出停止：共 %1 步，失败 %2 步</translation>
    </message>
    <message>
        <source>Pulse train on output %1: %2 pulses, %3 ms on, %4 ms off</source>
        <translation>输出 %1 的脉冲串：%2 个脉冲，高 %3 ms，低 %4 ms</translation>
    </message>
    <message>
        <source>Pulse train on output %1 stopped</source>
        <translation>输出 %1 的脉冲串已停止</translation>
    </message>
    <message>
        <source>Output 0 on, off by itself after %1 ms</source>
        <translation>输出 0 接通，%1 ms 后自动断开</translation>
    </message>
    <message>
        <source>Cursor A here</source>
        <translation>光标 A 放在此处</translation>
    </message>
    <message>
        <source>Cursor B here</source>
        <translation>光标 B 放在此处</translation>
    </message>
    <message>
        <source>Fit all</source>
        <translation>全部显示</translation>
    </message>
</context>
<context>
    <name>TimelineWindow</name>
    <message>
        <source>Timeline – card %1 (%2)</source>
        <translation>时序图 – 板卡 %1（%2）</translation>
    </message>
    <message>
        <source>Timeline – %1</source>
        <translation>时序图 – %1</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Go live</source>
        <translation>实时跟随</translation>
    </message>
    <message>
        <source>Stop or resume following the card (Space); recording goes on</source>
        <translation>停止或恢复跟随板卡（空格键）；记录不会中断</translation>
    </message>
    <message>
        <source>Fit all</source>
        <translation>全部显示</translation>
    </message>
    <message>
        <source>The whole recording in view (F)</source>
        <translation>显示全部记录（F）</translation>
    </message>
    <message>
        <source>Zoom in (wheel up, +)</source>
        <translation>放大（滚轮向上，+）</translation>
    </message>
    <message>
        <source>Zoom out (wheel down, -)</source>
        <translation>缩小（滚轮向下，-）</translation>
    </message>
    <message>
        <source>Lines…</source>
        <translation>线路…</translation>
    </message>
    <message>
        <source>Cursors</source>
        <translation>光标</translation>
    </message>
    <message>
        <source>Two cursors: click the ruler (left A, right B) or drag their handles; they snap to edges unless Shift is held</source>
        <translation>两个光标：单击标尺（左键 A，右键 B）或拖动其手柄；未按住 Shift 时光标吸附到边沿</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message>
        <source>Whole recording as value change dump…</source>
        <translation>全部记录导出为值变化转储（VCD）…</translation>
    </message>
    <message>
        <source>Cursor range as value change dump…</source>
        <translation>光标范围导出为值变化转储（VCD）…</translation>
    </message>
    <message>
        <source>View as picture (PNG)…</source>
        <translation>视图导出为图片（PNG）…</translation>
    </message>
    <message>
        <source>Import…</source>
        <translation>导入…</translation>
    </message>
    <message>
        <source>Open a value change dump, kavro-board-host --vcd FILE say</source>
        <translation>打开值变化转储文件，例如 kavro-board-host --vcd FILE 写出的文件</translation>
    </message>
    <message>
        <source>Keep per line:</source>
        <translation>每线保留：</translation>
    </message>
    <message>
        <source>How many changes each line keeps; older ones are dropped</source>
        <translation>每条线路保留的变化次数；更早的变化将被丢弃</translation>
    </message>
    <message>
        <source>A %1   B %2   Δ %3   %4</source>
        <translation>A %1   B %2   Δ %3   %4</translation>
    </message>
    <message>
        <source>Cursors: click the ruler, left for A and right for B</source>
        <translation>光标：单击标尺，左键放置 A，右键放置 B</translation>
    </message>
    <message>
        <source>low</source>
        <translation>低电平</translation>
    </message>
    <message>
        <source>high</source>
        <translation>高电平</translation>
    </message>
    <message>
        <source>%1 rose at %2</source>
        <translation>%1 在 %2 上升</translation>
    </message>
    <message>
        <source>%1 fell at %2</source>
        <translation>%1 在 %2 下降</translation>
    </message>
    <message>
        <source>, frame %1</source>
        <translation>，帧号 %1</translation>
    </message>
    <message>
        <source>%1 before: %2</source>
        <translation>之前%1：%2</translation>
    </message>
    <message>
        <source>%1 before: not recorded</source>
        <translation>之前%1：未记录</translation>
    </message>
    <message>
        <source>%1 after: %2</source>
        <translation>之后%1：%2</translation>
    </message>
    <message>
        <source>%1 after: %2 so far</source>
        <translation>之后%1：至今 %2</translation>
    </message>
    <message>
        <source>The selected edge is no longer recorded</source>
        <translation>所选边沿已不在记录中</translation>
    </message>
    <message>
        <source>Click an edge for its time and the pulses before and after it</source>
        <translation>单击边沿可查看其时间及前后脉冲宽度</translation>
    </message>
    <message>
        <source>%1 older changes dropped (each line keeps its last %2)</source>
        <translation>已丢弃 %1 次较早的变化（每条线路保留最近 %2 次）</translation>
    </message>
    <message>
        <source>%1 changes recorded</source>
        <translation>已记录 %1 次变化</translation>
    </message>
    <message>
        <source>Lines shown</source>
        <translation>显示的线路</translation>
    </message>
    <message>
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>Inputs</source>
        <translation>输入</translation>
    </message>
    <message>
        <source>Outputs</source>
        <translation>输出</translation>
    </message>
    <message>
        <source>None</source>
        <translation>无</translation>
    </message>
    <message>
        <source>Export the recording</source>
        <translation>导出记录</translation>
    </message>
    <message>
        <source>Value change dumps (*.vcd)</source>
        <translation>值变化转储 (*.vcd)</translation>
    </message>
    <message>
        <source>Export failed</source>
        <translation>导出失败</translation>
    </message>
    <message>
        <source>Export the cursor range</source>
        <translation>导出光标范围</translation>
    </message>
    <message>
        <source>Save the view as a picture</source>
        <translation>将视图保存为图片</translation>
    </message>
    <message>
        <source>PNG pictures (*.png)</source>
        <translation>PNG 图片 (*.png)</translation>
    </message>
    <message>
        <source>The picture could not be written.</source>
        <translation>无法写入图片。</translation>
    </message>
    <message>
        <source>Open a value change dump</source>
        <translation>打开值变化转储文件</translation>
    </message>
    <message>
        <source>Value change dumps (*.vcd);;All files (*)</source>
        <translation>值变化转储 (*.vcd);;所有文件 (*)</translation>
    </message>
    <message>
        <source>Import failed</source>
        <translation>导入失败</translation>
    </message>
    <message>
        <source>%1 is not a value change dump that can be read: %2</source>
        <translation>%1 不是可以读取的值变化转储：%2</translation>
    </message>
    <message>
        <source>%1 holds no card lines (wires named cardN_inB or cardN_outB).</source>
        <translation>%1 中没有板卡线路（名为 cardN_inB 或 cardN_outB 的信号）。</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>导入</translation>
    </message>
    <message>
        <source>The dump holds several cards. Show:</source>
        <translation>该转储包含多块板卡。显示：</translation>
    </message>
    <message>
        <source>No card chosen.</source>
        <translation>未选择板卡。</translation>
    </message>
</context>
<context>
    <name>LinkWindow</name>
    <message>
        <source>%1 ms</source>
        <translation>%1 ms</translation>
    </message>
    <message>
        <source>Link up %1</source>
        <translation>链路已连接 %1</translation>
    </message>
    <message>
        <source>Link down</source>
        <translation>链路已断开</translation>
    </message>
    <message>
        <source>%1 frames/s</source>
        <translation>%1 帧/秒</translation>
    </message>
    <message>
        <source>%1 bad</source>
        <translation>坏帧 %1</translation>
    </message>
    <message>
        <source>RTT p99 %1</source>
        <translation>往返 p99 %1</translation>
    </message>
    <message>
        <source>1 reconnect</source>
        <translation>重连 1 次</translation>
    </message>
    <message>
        <source>%1 reconnects</source>
        <translation>重连 %1 次</translation>
    </message>
    <message>
        <source>No link counters: %1</source>
        <translation>无链路计数：%1</translation>
    </message>
    <message>
        <source>The counts were not reset: %1</source>
        <translation>计数未能清零：%1</translation>
    </message>
    <message>
        <source>Link up for %1</source>
        <translation>链路已连接 %1</translation>
    </message>
    <message>
        <source>no frame yet</source>
        <translation>尚未收到帧</translation>
    </message>
    <message>
        <source>last frame %1 ms ago</source>
        <translation>上一帧在 %1 ms 前</translation>
    </message>
    <message>
        <source>last frame %1 ago</source>
        <translation>上一帧在 %1 前</translation>
    </message>
    <message>
        <source>Counted over %1</source>
        <translation>计数时长 %1</translation>
    </message>
    <message>
        <source>Since the card was opened or the counts were last reset</source>
        <translation>自打开板卡或上次清零以来</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
    <message>
        <source>Round trip: no confirmed write timed yet</source>
        <translation>往返时间：尚无已确认的写入</translation>
    </message>
    <message>
        <source>Round trip of the last %1 confirmed writes: p50 %2 · p99 %3 · max %4</source>
        <translation>最近 %1 次已确认写入的往返时间：p50 %2 · p99 %3 · 最大 %4</translation>
    </message>
    <message>
        <source>Link health – %1</source>
        <translation>链路状态 – %1</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>通信量</translation>
    </message>
    <message>
        <source>Faults</source>
        <translation>故障</translation>
    </message>
    <message>
        <source>Commands sent</source>
        <translation>已发命令</translation>
    </message>
    <message>
        <source>Frames received</source>
        <translation>已收帧</translation>
    </message>
    <message>
        <source>Heartbeats</source>
        <translation>心跳</translation>
    </message>
    <message>
        <source>Bad checksums</source>
        <translation>校验错误</translation>
    </message>
    <message>
        <source>Bytes skipped</source>
        <translation>跳过的字节</translation>
    </message>
    <message>
        <source>Answer time-outs</source>
        <translation>应答超时</translation>
    </message>
    <message>
        <source>Unconfirmed writes</source>
        <translation>未确认的写入</translation>
    </message>
    <message>
        <source>Reconnects</source>
        <translation>重连</translation>
    </message>
    <message>
        <source>Round trips timed</source>
        <translation>已计时的往返</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>清零</translation>
    </message>
    <message>
        <source>Start every count again from zero</source>
        <translation>所有计数从零重新开始</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
</TS>
