// CallStageModel: the tiles of a call's stage as a list model (the own tile first, then every
// participant in the order they joined) and the layout they go in. A change of one participant
// updates its row only; people joining or leaving insert or remove their row.
#pragma once

#include "calls/mesh_call.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace brindamel {

class CallHandle;

class CallStageModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* call READ call WRITE setCall NOTIFY callChanged)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY geometryChanged)
  Q_PROPERTY(qreal height READ height WRITE setHeight NOTIFY geometryChanged)
  Q_PROPERTY(int layout READ layout NOTIFY layoutChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int directRow READ directRow NOTIFY layoutChanged)
  Q_PROPERTY(QString sharerId READ sharerId NOTIFY layoutChanged)
  Q_PROPERTY(QString sharerName READ sharerName NOTIFY layoutChanged)
  Q_PROPERTY(QObject* sharerRenderer READ sharerRenderer NOTIFY layoutChanged)
  Q_PROPERTY(bool sharing READ sharing NOTIFY layoutChanged)
  Q_PROPERTY(bool ownCamera READ ownCamera NOTIFY layoutChanged)
  Q_PROPERTY(bool callConnecting READ callConnecting NOTIFY layoutChanged)
  Q_PROPERTY(int columns READ columns NOTIFY geometryChanged)
  Q_PROPERTY(int rows READ rows NOTIFY geometryChanged)
  Q_PROPERTY(qreal tileWidth READ tileWidth NOTIFY geometryChanged)
  Q_PROPERTY(qreal tileHeight READ tileHeight NOTIFY geometryChanged)
  Q_PROPERTY(bool stripOnRight READ stripOnRight NOTIFY geometryChanged)

 public:
  enum Layout { Direct, Grid, Spotlight };
  Q_ENUM(Layout)
  enum Role {
    DeviceIdRole = Qt::UserRole + 1,
    NameRole,
    IsMeRole,
    HasVideoRole,
    RendererRole,
    MirroredRole,
    LiveMicRole,
    RadioRole,
    SpeakingRole,
    ConnectingRole,
    LevelRole,
    ViaRelayRole,
  };

  static constexpr double kSpeakingLevel = 0.04;
  static constexpr int kGap = 6;

  // One tile as the model shows it.
  struct Tile {
    QString deviceId;  // empty for the own tile
    QString name;
    bool hasVideo = false;
    QObject* renderer = nullptr;
    bool mirrored = false;
    bool liveMic = false;
    bool radio = false;
    bool speaking = false;
    bool connecting = false;
    double level = 0;
    bool viaRelay = false;
    friend bool operator==(const Tile&, const Tile&) = default;
  };

  struct GridSize {
    int columns = 1;
    int rows = 1;
    double tileWidth = 0;
    double tileHeight = 0;
  };
  // The roles whose values differ between two states of a tile.
  static QList<int> changedRoles(const Tile& before, const Tile& after);
  // Columns and rows for `tiles` tiles in a free area, and each tile's size.
  static GridSize gridFor(int tiles, double width, double height);

  explicit CallStageModel(QObject* parent = nullptr);
  ~CallStageModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QObject* call() const;
  void setCall(QObject* call);
  qreal width() const { return _width; }
  qreal height() const { return _height; }
  void setWidth(qreal width);
  void setHeight(qreal height);
  int layout() const { return _layout; }
  int count() const { return int(_tiles.size()); }
  int directRow() const { return _directRow; }
  QString sharerId() const { return _sharerId; }
  QString sharerName() const { return _sharerName; }
  QObject* sharerRenderer() const { return _sharerRenderer; }
  bool sharing() const { return _sharing; }
  bool ownCamera() const { return _ownCamera; }
  bool callConnecting() const { return _callConnecting; }
  int columns() const { return _grid.columns; }
  int rows() const { return _grid.rows; }
  qreal tileWidth() const { return _grid.tileWidth; }
  qreal tileHeight() const { return _grid.tileHeight; }
  bool stripOnRight() const { return _width > 1.2 * _height; }
  const std::vector<Tile>& tiles() const { return _tiles; }


 signals:
  void callChanged();
  void geometryChanged();
  void layoutChanged();
  void countChanged();

 private:
  void _refresh();
  void _applyTiles(std::vector<Tile> next);
  void _relayout();

  QPointer<MeshCall> _call;
  QMetaObject::Connection _connection;
  std::vector<Tile> _tiles;
  qreal _width = 0;
  qreal _height = 0;
  int _layout = Direct;
  int _directRow = -1;
  QString _sharerId;
  QString _sharerName;
  QObject* _sharerRenderer = nullptr;
  bool _sharing = false;
  bool _ownCamera = false;
  bool _callConnecting = false;
  GridSize _grid;
};

}  // namespace brindamel
