#include "calls/widgets/call_stage_model.h"

#include "calls/mesh_call.h"

#include <algorithm>
#include <cmath>

namespace brindamel {

CallStageModel::GridSize CallStageModel::gridFor(int tiles, double width, double height) {
  const bool landscape = width > height;
  int columns = 1;
  if (tiles == 2) {
    columns = landscape ? 2 : 1;
  } else if (tiles == 3 || tiles == 4) {
    columns = 2;
  } else if (tiles >= 5) {
    columns = landscape ? 3 : 2;
  }
  const int rows = std::max(1, (tiles + columns - 1) / columns);
  GridSize grid;
  grid.columns = columns;
  grid.rows = rows;
  grid.tileWidth = std::max(0.0, (width - (columns + 1) * kGap) / columns);
  grid.tileHeight = std::max(0.0, (height - (rows + 1) * kGap) / rows);
  return grid;
}

QList<int> CallStageModel::changedRoles(const Tile& before, const Tile& after) {
  QList<int> roles;
  const auto check = [&](bool moved, int role) {
    if (moved) roles.append(role);
  };
  check(before.deviceId != after.deviceId, DeviceIdRole);
  check(before.deviceId.isEmpty() != after.deviceId.isEmpty(), IsMeRole);
  check(before.name != after.name, NameRole);
  check(before.hasVideo != after.hasVideo, HasVideoRole);
  check(before.renderer != after.renderer, RendererRole);
  check(before.mirrored != after.mirrored, MirroredRole);
  check(before.liveMic != after.liveMic, LiveMicRole);
  check(before.radio != after.radio, RadioRole);
  check(before.speaking != after.speaking, SpeakingRole);
  check(before.connecting != after.connecting, ConnectingRole);
  check(before.level != after.level, LevelRole);
  check(before.viaRelay != after.viaRelay, ViaRelayRole);
  return roles;
}

CallStageModel::CallStageModel(QObject* parent) : QAbstractListModel(parent) {}

CallStageModel::~CallStageModel() { disconnect(_connection); }

int CallStageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_tiles.size());
}

QVariant CallStageModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(_tiles.size())) return {};
  const Tile& tile = _tiles[std::size_t(index.row())];
  switch (role) {
    case DeviceIdRole: return tile.deviceId;
    case NameRole: return tile.name;
    case IsMeRole: return tile.deviceId.isEmpty();
    case HasVideoRole: return tile.hasVideo;
    case RendererRole: return QVariant::fromValue(tile.renderer);
    case MirroredRole: return tile.mirrored;
    case LiveMicRole: return tile.liveMic;
    case RadioRole: return tile.radio;
    case SpeakingRole: return tile.speaking;
    case ConnectingRole: return tile.connecting;
    case LevelRole: return tile.level;
    case ViaRelayRole: return tile.viaRelay;
    default: return {};
  }
}

QHash<int, QByteArray> CallStageModel::roleNames() const {
  return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},         {IsMeRole, "isMe"},
          {HasVideoRole, "hasVideo"}, {RendererRole, "renderer"}, {MirroredRole, "mirrored"},
          {LiveMicRole, "liveMic"},   {RadioRole, "radio"},       {SpeakingRole, "speaking"},
          {ConnectingRole, "connecting"}, {LevelRole, "level"},   {ViaRelayRole, "viaRelay"}};
}

QObject* CallStageModel::call() const { return _call.data(); }

void CallStageModel::setCall(QObject* call) {
  auto* mesh = qobject_cast<MeshCall*>(call);
  if (mesh == _call.data()) return;
  disconnect(_connection);
  _call = mesh;
  if (mesh) _connection = connect(mesh, &MeshCall::changed, this, &CallStageModel::_refresh);
  emit callChanged();
  _refresh();
}

void CallStageModel::setWidth(qreal width) {
  if (qFuzzyCompare(width + 1, _width + 1)) return;
  _width = width;
  _relayout();
  emit geometryChanged();
}

void CallStageModel::setHeight(qreal height) {
  if (qFuzzyCompare(height + 1, _height + 1)) return;
  _height = height;
  _relayout();
  emit geometryChanged();
}

void CallStageModel::_refresh() {
  std::vector<Tile> next;
  QString sharerId;
  QString sharerName;
  QObject* sharerRenderer = nullptr;
  bool sharing = false;
  bool ownCamera = false;
  bool connecting = false;
  int directRow = -1;
  int layout = Grid;
  if (_call) {
    MeshCall& call = *_call;
    Tile me;
    me.name = QStringLiteral("Você");
    me.hasVideo = call.cam();
    me.renderer = call.cam() ? &call.localRenderer() : nullptr;
    // The desktop's camera faces the user, so its preview is shown as a mirror.
    me.mirrored = true;
    me.liveMic = call.radio() ? call.talking() : call.micOn();
    me.radio = call.radio();
    me.speaking = me.liveMic && call.localLevel() > kSpeakingLevel;
    me.level = call.localLevel();
    next.push_back(me);
    const QList<const MeshParticipant*> people = call.participants();
    for (const MeshParticipant* p : people) {
      Tile tile;
      tile.deviceId = p->deviceId;
      tile.name = p->name;
      tile.hasVideo = p->cam && p->camRenderer;
      tile.renderer = tile.hasVideo ? p->camRenderer.get() : nullptr;
      tile.liveMic = p->mic;
      tile.radio = p->radio;
      tile.speaking = p->mic && p->level > kSpeakingLevel;
      tile.connecting = p->connectionState != webrtc::PeerConnectionState::connected;
      tile.level = p->level;
      tile.viaRelay = p->viaRelay.value_or(false);
      next.push_back(tile);
      if (sharerId.isEmpty() && p->screen && p->screenRenderer) {
        sharerId = p->deviceId;
        sharerName = p->name;
        sharerRenderer = p->screenRenderer.get();
      }
    }
    sharing = call.screen();
    ownCamera = call.cam();
    connecting = call.status() == MeshCallStatus::connecting;
    if (!sharerId.isEmpty()) {
      layout = Spotlight;
    } else if (call.kind() == MeshCallKind::direct && people.size() <= 1) {
      layout = Direct;
      directRow = people.isEmpty() ? -1 : 1;
    }
  }
  _applyTiles(std::move(next));
  const bool layoutMoved = layout != _layout || directRow != _directRow || sharerId != _sharerId ||
                           sharerName != _sharerName || sharerRenderer != _sharerRenderer || sharing != _sharing ||
                           ownCamera != _ownCamera || connecting != _callConnecting;
  _layout = layout;
  _directRow = directRow;
  _sharerId = sharerId;
  _sharerName = sharerName;
  _sharerRenderer = sharerRenderer;
  _sharing = sharing;
  _ownCamera = ownCamera;
  _callConnecting = connecting;
  if (layoutMoved) emit layoutChanged();
  _relayout();
}

void CallStageModel::_applyTiles(std::vector<Tile> next) {
  const std::size_t before = _tiles.size();
  // Rows of people who left go first; people who joined come last, as they joined.
  for (int row = int(_tiles.size()) - 1; row >= 0; --row) {
    const QString& id = _tiles[std::size_t(row)].deviceId;
    const bool kept = std::any_of(next.begin(), next.end(), [&](const Tile& t) { return t.deviceId == id; });
    if (kept) continue;
    beginRemoveRows({}, row, row);
    _tiles.erase(_tiles.begin() + row);
    endRemoveRows();
  }
  for (const Tile& tile : next) {
    const bool known =
        std::any_of(_tiles.begin(), _tiles.end(), [&](const Tile& t) { return t.deviceId == tile.deviceId; });
    if (known) continue;
    const int row = int(_tiles.size());
    beginInsertRows({}, row, row);
    _tiles.push_back(tile);
    endInsertRows();
  }
  for (std::size_t row = 0; row < next.size() && row < _tiles.size(); ++row) {
    const QList<int> roles = changedRoles(_tiles[row], next[row]);
    if (roles.isEmpty()) continue;
    _tiles[row] = next[row];
    // Only the roles that moved: levels change every second or so, and a tile told that all of
    // its roles changed re-reads its renderer and rebinds its picture too.
    emit dataChanged(index(int(row)), index(int(row)), roles);
  }
  if (_tiles.size() != before) emit countChanged();
}

void CallStageModel::_relayout() {
  const GridSize grid = gridFor(int(_tiles.size()), _width, _height);
  if (grid.columns == _grid.columns && grid.rows == _grid.rows && qFuzzyCompare(grid.tileWidth + 1, _grid.tileWidth + 1) &&
      qFuzzyCompare(grid.tileHeight + 1, _grid.tileHeight + 1)) {
    return;
  }
  _grid = grid;
  emit geometryChanged();
}

}  // namespace brindamel
